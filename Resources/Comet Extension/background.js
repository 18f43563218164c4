// Asks Zelvane for the night level every half minute and hands it to the pages.
const stateURL = "http://127.0.0.1:38471/state";

async function poll() {
  let state = { level: 0, paused: false };
  try {
    const answer = await fetch(stateURL, { cache: "no-store" });
    if (answer.ok) state = await answer.json();
  } catch (error) {
    // Zelvane is not running: pages stay as they are.
  }
  await chrome.storage.local.set({ state });
}

chrome.alarms.create("poll", { periodInMinutes: 0.5 });
chrome.alarms.onAlarm.addListener(poll);
chrome.runtime.onStartup.addListener(poll);
chrome.runtime.onInstalled.addListener(poll);
