// The companion extension in a real Chromium: loaded from the folder the program copies it to,
// fed by the real program and then by a stand-in speaking the same wire on the fixed port.
// Run by ./run, which gives the test a network namespace of its own.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import zlib from "node:zlib";
import puppeteer from "puppeteer-core";

const port = 38471;
const temp = fs.mkdtempSync(path.join(os.tmpdir(), "zelvane-browser-"));
const extension = path.join(temp, "data", "Zelvane", "Comet Extension");

// White by level: the veil is black at 5% per level.
const white = { day: 255, night: 217, dusk: 242 };

async function waitFor(what, condition, ceilingMs = 30000) {
  const start = Date.now();
  let last;
  while (Date.now() - start < ceilingMs) {
    last = await condition();
    if (last.ok) return last;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`${what}: still ${JSON.stringify(last)} after ${ceilingMs} ms`);
}

// The pages under test, served on a loopback port of their own.
const pages = {
  "/white": "<body style='margin:0;background:#fff'>",
  "/filtered":
    "<html style='filter: brightness(0.5)'><body style='margin:0;background:#808080'>",
  "/fixed":
    "<body style='margin:0;background:#fff;height:4000px'>" +
    "<div id=bar style='position:fixed;top:10px;left:0;width:50px;height:20px;background:#00f'>",
};
const pageServer = http.createServer((request, response) => {
  response.writeHead(200, { "Content-Type": "text/html" });
  response.end("<!doctype html>" + (pages[request.url] ?? ""));
});

// The stand-in answers /state with whatever the test sets, in the program's own bytes, and
// remembers who asked.
let standInState = null;
const standInRequests = [];
const standIn = net.createServer((socket) => {
  let request = "";
  socket.on("data", (chunk) => {
    request += chunk;
    if (!request.includes("\r\n\r\n")) return;
    standInRequests.push(request);
    const body = JSON.stringify(standInState);
    socket.end(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
        `Content-Length: ${Buffer.byteLength(body)}\r\n` +
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n" +
        body,
    );
  });
  socket.on("error", () => {});
});

let program;
let browser;
let worker;

function startProgram() {
  const environment = { ...process.env };
  delete environment.DISPLAY;
  delete environment.WAYLAND_DISPLAY;
  Object.assign(environment, {
    TZ: "Europe/Madrid",
    XDG_DATA_HOME: path.join(temp, "data"),
    XDG_CONFIG_HOME: path.join(temp, "config"),
    XDG_RUNTIME_DIR: temp,
  });
  // A running clock from a night in October, well past the default bedtime: level 3.
  // libfaketime itself rather than its wrapper, so that signals reach the program.
  environment.LD_PRELOAD = process.env.ZELVANE_FAKETIME_LIBRARY;
  // Real file times: libfaketime's faked stat() uses a semaphore its destructor leaves
  // dangling, which a stat() at exit (the leak checker's, sanitized) then corrupts.
  environment.NO_FAKE_STAT = "1";
  environment.FAKETIME = "@2026-10-17 23:45:00";
  program = spawn(process.env.ZELVANE_BINARY, [], {
    env: environment,
    stdio: ["ignore", "ignore", "inherit"],
  });
}

function stopProgram() {
  if (!program || program.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    program.once("exit", resolve);
    program.kill("SIGTERM");
  });
}

async function programState() {
  return new Promise((resolve) => {
    const request = http.get({ host: "127.0.0.1", port, path: "/state" }, (response) => {
      let body = "";
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve({ ok: response.statusCode === 200, body }));
    });
    request.on("error", (error) => resolve({ ok: false, error: error.code }));
    request.setTimeout(2000, () => request.destroy());
  });
}

function launchOptions() {
  const args = [
    `--disable-extensions-except=${extension}`,
    `--load-extension=${extension}`,
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--window-size=400,300",
  ];
  // Chromium's sandbox refuses root; the suite's users are not root and keep it.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return {
    executablePath: process.env.CHROMIUM,
    headless: true,
    pipe: true,
    enableExtensions: true,
    userDataDir: path.join(temp, "browser"),
    defaultViewport: { width: 400, height: 300, deviceScaleFactor: 1 },
    args,
  };
}

// One pixel of what the viewport shows (the veil included), as its red value.
async function pixel(page, x = 200, y = 150) {
  // The clip is in the document's coordinates.
  const scroll = await page.evaluate(() => ({ x: window.scrollX, y: window.scrollY }));
  const png = await page.screenshot({
    type: "png",
    captureBeyondViewport: false,
    clip: { x: x + scroll.x, y: y + scroll.y, width: 1, height: 1 },
  });
  const chunks = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    if (png.toString("latin1", at + 4, at + 8) === "IDAT")
      chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  // A single pixel's row is its filter byte, then the pixel itself whatever the filter.
  return zlib.inflateSync(Buffer.concat(chunks))[1];
}

async function shows(page, expected, ceilingMs) {
  await waitFor(
    `${page.url()} shows ${expected}`,
    async () => {
      const red = await pixel(page);
      return { ok: Math.abs(red - expected) <= 2, red };
    },
    ceilingMs,
  );
}

async function open(name) {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${pageServer.address().port}/${name}`);
  return page;
}

// Asks the service worker to poll now rather than at its next alarm.
async function poll() {
  await worker.evaluate(() => poll());
}

async function serveStandIn(state) {
  standInState = state;
  await poll();
}

before(async () => {
  await new Promise((resolve) => pageServer.listen(0, "127.0.0.1", resolve));
  startProgram();
  await waitFor("the program serves /state", programState);
  assert.ok(fs.existsSync(path.join(extension, "manifest.json")), "the extension was copied");
  browser = await puppeteer.launch(launchOptions());
  const target = await browser.waitForTarget(
    (candidate) =>
      candidate.type() === "service_worker" && candidate.url().endsWith("/background.js"),
    { timeout: 30000 },
  );
  worker = await target.worker();
});

after(async () => {
  await browser?.close();
  await stopProgram();
  standIn.close();
  pageServer.close();
  fs.rmSync(temp, { recursive: true, force: true });
});

test("at night a page opened later starts dimmed, its own root filter composed and fixed elements in place", async () => {
  assert.match((await programState()).body, /"level":3\.000/);
  // No poll is asked for: the pages start from the state the worker stored at its install.
  const plain = await open("white");
  await shows(plain, white.night);

  const filtered = await open("filtered");
  await shows(filtered, 54); // 128 halved by the page, then the veil's 15%
  assert.equal(
    await filtered.evaluate(() => getComputedStyle(document.documentElement).filter),
    "brightness(0.5)",
  );

  const fixed = await open("fixed");
  await fixed.evaluate(() => window.scrollTo(0, 1000));
  await shows(fixed, white.night);
  const top = await fixed.evaluate(() => document.getElementById("bar").getBoundingClientRect().top);
  assert.equal(top, 10, "the fixed bar stays where the page put it");
  // A click goes through the veil to the page.
  const clicked = await fixed.evaluate(() => document.elementFromPoint(20, 20).id);
  assert.equal(clicked, "bar");
  for (const page of [plain, filtered, fixed]) await page.close();
});

test("with the program gone an open page goes back to the day", async () => {
  const page = await open("white");
  await shows(page, white.night);
  await stopProgram();
  await poll();
  await shows(page, white.day);
  await page.close();
});

test("paused and day leave pages exactly as they came", async () => {
  await new Promise((resolve) => standIn.listen(port, "127.0.0.1", resolve));
  const filtered = await open("filtered");
  const untouched = await filtered.evaluate(() => document.documentElement.outerHTML);
  for (const state of [
    { level: 3, paused: true },
    { level: 0, paused: false },
  ]) {
    await serveStandIn({ level: 3, paused: false });
    await shows(filtered, 54);
    await serveStandIn(state);
    await shows(filtered, 64);
    assert.equal(
      await filtered.evaluate(() => document.documentElement.outerHTML),
      untouched,
      JSON.stringify(state),
    );
  }
  await filtered.close();
});

test("a change of level reaches an open page at the worker's own alarm", async () => {
  await serveStandIn({ level: 3, paused: false });
  const page = await open("white");
  await shows(page, white.night);
  standInState = { level: 1, paused: false };
  // The alarm comes every half minute; a ceiling of three periods leaves room on a busy machine.
  await shows(page, white.dusk, 90000);
  await page.close();
});

test("only the worker asks, and only for /state", () => {
  assert.ok(standInRequests.length > 0);
  for (const request of standInRequests) {
    assert.match(request, /^GET \/state HTTP\/1\.1\r\n/);
    // The extension's own request: no page origin, not made on a page's behalf.
    assert.doesNotMatch(request, /\r\norigin:/i);
    assert.match(request, /\r\nsec-fetch-site: none\r\n/i);
  }
});
