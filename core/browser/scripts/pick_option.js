// Picks the option of drop-down list __REF__ named by __TEXT__ (a JSON string literal): the
// option whose text is exactly that, else the first whose text contains it in any case or
// whose value is it. Answers the option's text, or "none". A number that no element carries
// throws, so the caller hears of it.
(() => {
  const list = document.querySelector('[data-qvref="__REF__"]');
  const wanted = __TEXT__;
  const options = Array.from(list.options);
  let option = options.find((candidate) => candidate.text.trim() === wanted);
  if (!option) {
    const lower = wanted.toLowerCase();
    option = options.find(
      (candidate) => candidate.text.trim().toLowerCase().includes(lower) || candidate.value === wanted);
  }
  if (!option) return "none";
  list.value = option.value;
  list.dispatchEvent(new Event("input", { bubbles: true }));
  list.dispatchEvent(new Event("change", { bubbles: true }));
  return option.text;
})()
