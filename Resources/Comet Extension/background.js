// Asks Zelvane for the night level every half minute (the shortest period the browser's alarms
// allow) and hands it to the pages through the extension's storage.
const stateURL = "http://127.0.0.1:38471/state";
const day = { level: 0, paused: false };

// Only a level from 0 to 3 and a flag reach the pages, whatever the answer held.
function sanitised(answer) {
  const level = Number(answer?.level);
  return {
    level: Number.isFinite(level) ? Math.min(Math.max(level, 0), 3) : 0,
    paused: answer?.paused === true,
  };
}

async function poll() {
  let state = day;
  try {
    const answer = await fetch(stateURL, { cache: "no-store" });
    if (answer.ok) state = sanitised(await answer.json());
  } catch {
    // Zelvane is not running (or answered nonsense): pages are left as the day leaves them.
  }
  await chrome.storage.local.set({ state });
}

// The worker starts again for every event; creating the alarm each time would push it back.
chrome.alarms.get("poll").then((alarm) => {
  if (!alarm) chrome.alarms.create("poll", { periodInMinutes: 0.5 });
});
chrome.alarms.onAlarm.addListener(poll);
chrome.runtime.onStartup.addListener(poll);
chrome.runtime.onInstalled.addListener(poll);
