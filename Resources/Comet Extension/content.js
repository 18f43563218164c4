// Dims the page a little as the night deepens (level 0 day to 3 night). The dimming is a veil
// of its own laid over the page, in a closed shadow root that takes no pointer events, so the
// page's own styles, filters and layout stay exactly as the page set them.
let veil = null;
let shade = null;

function opacity(state) {
  if (!state || state.paused) return 0;
  const level = Math.min(Math.max(Number(state.level) || 0, 0), 3);
  return level * 0.05;
}

function makeVeil() {
  veil = document.createElement("zelvane-veil");
  shade = document.createElement("style");
  veil.attachShadow({ mode: "closed" }).append(shade);
}

// Rules of the shadow root marked important win over anything the page says about the veil.
function showVeil(amount) {
  if (!veil) makeVeil();
  shade.textContent =
    ":host { all: initial !important; display: block !important; position: fixed !important;" +
    " inset: 0 !important; z-index: 2147483647 !important; pointer-events: none !important;" +
    ` background: #000 !important; opacity: ${amount} !important; }` +
    " @media print { :host { display: none !important; } }";
  if (veil.parentNode !== document.documentElement) document.documentElement.append(veil);
}

let current = null;

function render() {
  const root = document.documentElement;
  // Too early for the page's root: draw once the parser has made it.
  if (!root) return document.addEventListener("readystatechange", render, { once: true });
  // Only HTML pages have somewhere to put the veil; images and XML are left alone.
  if (!(root instanceof HTMLElement)) return;
  const amount = opacity(current);
  if (amount > 0) showVeil(amount);
  else veil?.remove();
}

function apply(state) {
  current = state;
  render();
}

chrome.storage.local.get("state", (stored) => apply(stored.state));
chrome.storage.onChanged.addListener((changes) => {
  if (changes.state) apply(changes.state.newValue);
});
