// Finds the element a reading numbered __REF__, brings it into view and answers where its
// centre now is, or null when no element carries that number.
(() => {
  const element = document.querySelector('[data-qvref="__REF__"]');
  if (!element) return null;
  element.scrollIntoView({ block: "center", inline: "center" });
  const box = element.getBoundingClientRect();
  return JSON.stringify({ x: box.left + box.width / 2, y: box.top + box.height / 2, tag: element.tagName.toLowerCase() });
})()
