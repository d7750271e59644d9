// Selects everything in element __REF__, so that the next key press replaces it: an input or
// text area through its own selection, anything else (an editable block) through a range.
(() => {
  const element = document.querySelector('[data-qvref="__REF__"]');
  if (!element) return;
  if (typeof element.select === "function") {
    element.select();
    return;
  }
  const range = document.createRange();
  range.selectNodeContents(element);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
})()
