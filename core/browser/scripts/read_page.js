// Reads the page as numbered text. Called with the size budget: (this function)(12000).
// Every interactive element it lists gets the attribute data-qvref with its number, which
// the click and typing tools then look up; each reading renumbers from 1.
(function (max) {
  const INTERACTIVE =
    "a[href],button,input,select,textarea,[role=button],[role=link],[role=tab]," +
    "[role=menuitem],[role=checkbox],[role=radio],[role=option],[role=switch]," +
    "[role=combobox],[role=textbox],[contenteditable=true],summary";
  const SKIPPED_TAGS = new Set(["SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE", "SVG"]);
  const HEADING = /^H([1-6])$/;

  const clean = (text) => (text == null ? "" : String(text)).replace(/\s+/g, " ").trim();

  const visible = (element) => {
    if (!element || !element.isConnected) return false;
    const box = element.getBoundingClientRect();
    if (box.width < 1 && box.height < 1) return false;
    const style = getComputedStyle(element);
    return style.visibility !== "hidden" && style.display !== "none" && style.opacity !== "0";
  };

  const labelOf = (element) => {
    const firstLabel = element.labels && element.labels.length > 0 ? element.labels[0].innerText : "";
    const candidates = [
      firstLabel,
      element.getAttribute("aria-label"),
      element.getAttribute("placeholder"),
      element.getAttribute("title"),
      element.getAttribute("alt"),
      element.getAttribute("name"),
    ];
    for (const candidate of candidates) {
      const text = clean(candidate);
      if (text) return text;
    }
    return "";
  };

  for (const numbered of document.querySelectorAll("[data-qvref]")) numbered.removeAttribute("data-qvref");

  const filter = {
    acceptNode(node) {
      if (node.nodeType === Node.TEXT_NODE) {
        const parent = node.parentElement;
        if (!parent || parent.closest(INTERACTIVE)) return NodeFilter.FILTER_REJECT;
        if (!clean(node.nodeValue) || !visible(parent)) return NodeFilter.FILTER_REJECT;
        return NodeFilter.FILTER_ACCEPT;
      }
      if (SKIPPED_TAGS.has(node.tagName.toUpperCase())) return NodeFilter.FILTER_REJECT;
      if (!visible(node)) return NodeFilter.FILTER_REJECT;
      if (node.matches(INTERACTIVE) || HEADING.test(node.tagName.toUpperCase())) return NodeFilter.FILTER_ACCEPT;
      return NodeFilter.FILTER_SKIP;
    },
  };

  const lineOf = (node, number) => {
    if (node.nodeType === Node.TEXT_NODE) return clean(node.nodeValue).slice(0, 300);
    const heading = HEADING.exec(node.tagName.toUpperCase());
    if (heading) return "\n" + "#".repeat(Number(heading[1])) + " " + clean(node.innerText).slice(0, 200);
    numberedElements.push([node, number]);
    const tag = node.tagName.toLowerCase();
    const role = node.getAttribute("role");
    const kind = role ? role : tag === "a" ? "link" : tag === "input" ? "input:" + (node.type || "text") : tag;
    const text = tag === "input" ? "" : clean(node.innerText).slice(0, 80);
    let line = "[" + number + "] " + kind;
    if (text) line += ' "' + text + '"';
    const label = labelOf(node);
    if (label && label !== text) line += " (" + label + ")";
    if ((tag === "input" || tag === "textarea") && node.value && node.type !== "password") {
      line += ' value="' + clean(node.value).slice(0, 60) + '"';
    }
    if (node.checked) line += " checked";
    if (tag === "select") {
      const chosen = node.selectedIndex >= 0 ? node.options[node.selectedIndex] : null;
      const options = Array.from(node.options).slice(0, 25).map((option) => clean(option.text));
      line += ' = "' + (chosen ? clean(chosen.text) : "") + '" options: ' + options.join(" | ");
    }
    if (node.disabled) line += " disabled";
    if (tag === "a" && node.href && !node.href.startsWith("javascript")) {
      const href = node.getAttribute("href");
      if (href && href !== "#") line += " → " + href.slice(0, 80);
    }
    return line;
  };

  // The numbers are set once the walk is over: changing an attribute during it would make
  // the browser work out the page's style and layout again at the next element.
  const numberedElements = [];
  const root = document.body || document.documentElement;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, filter);
  const lines = [];
  let count = 0;
  let size = 0;
  while (size < max) {
    const node = walker.nextNode();
    if (!node) break;
    const isElement = node.nodeType === Node.ELEMENT_NODE;
    const numbered = isElement && !HEADING.test(node.tagName.toUpperCase());
    const line = lineOf(node, numbered ? count + 1 : 0);
    if (numbered) count += 1;
    if (line) {
      lines.push(line);
      size += line.length + 1;
    }
  }
  for (const [element, number] of numberedElements) element.setAttribute("data-qvref", String(number));
  return JSON.stringify({
    title: document.title,
    url: location.href,
    scrollY: window.scrollY,
    scrollH: document.documentElement.scrollHeight,
    innerH: window.innerHeight,
    text: lines.join("\n"),
    more: size >= max,
  });
})
