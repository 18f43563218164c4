// Dims the page a little as the night deepens (level 0 day to 3 night).
function apply(state) {
  const level = state && !state.paused ? Math.min(Math.max(state.level, 0), 3) : 0;
  const dim = 1 - level * 0.05;
  document.documentElement.style.filter = level > 0 ? `brightness(${dim})` : "";
}

chrome.storage.local.get("state", (stored) => apply(stored.state));
chrome.storage.onChanged.addListener((changes) => {
  if (changes.state) apply(changes.state.newValue);
});
