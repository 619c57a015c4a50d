// Runs the window page in headless Chromium against a fake bridge. The page is served from web/ on loopback
// with the shell's content security policy; the fake bridge answers each command from a per-test table,
// can delay, hold or fail a reply, and logs every {cmd, args} the page sends.
// Exits with 77 (skipped) when Chromium or playwright-core is not installed.
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { dirname, extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = join(HERE, "..", "..", "web");
const CSP = readFileSync(join(HERE, "..", "..", "src", "desktop", "csp.txt"), "utf8").trim();
// Debian's headless shell of Chromium: the same engine without the browser around it, at about a third of the
// full browser's CPU for each page (a suite's pages would otherwise be a sixth of the whole test run).
const CHROMIUM = process.env.QUILLORY_CHROMIUM || "/usr/bin/chromium-headless-shell";

let chromium;
try {
  chromium = createRequire(join(HERE, "..", "peers", "package.json"))("playwright-core").chromium;
} catch {
  chromium = null;
}
if (!chromium || !existsSync(CHROMIUM)) {
  console.log(`skipped: needs ${CHROMIUM} and playwright-core in testing/peers (scripts/setup installs both)`);
  process.exit(77);
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

// Serves web/ the way the shell does: every reply carries the page's content security policy.
function serve() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = normalize(join(WEB_DIR, path === "/" ? "index.html" : path));
    if (req.method !== "GET" || !file.startsWith(WEB_DIR + sep) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { "Content-Security-Policy": CSP });
      return res.end();
    }
    res.writeHead(200, {
      "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": CSP,
      "Cache-Control": "no-store",
    });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The page's reads, answered when a test gives nothing else.
export const STATUS = {
  snapshot: { open_at_login: true, discovery_enabled: false },
  headline: "Ready for document work",
  explanation: "Quillory can send document work to this Mac.",
  tone: "ready",
  account_host: "app.quillory.test",
  machine: "studio",
  default_agent: "Codex",
  last_contact: "12s",
  app_version: "0.1.18",
};
export const DEFAULTS = {
  ui_status: { reply: STATUS },
  ui_agents: { reply: { agents: [], actions: [], toolchain: {} } },
  ui_profiles: { reply: [] },
  ui_run_permission: { reply: "standard" },
  ui_diagnostics: { reply: { rows: [], technical: "" } },
  ui_check_agent_name: { reply: { duplicate: false } },
};

// Runs in the page before its own scripts: the fake bridge, the shell's pane global, a clipboard stand-in and
// a record of content security policy violations.
function pageSetup({ table, pane, clipboard }) {
  const queues = {};
  for (const [cmd, spec] of Object.entries(table ?? {})) queues[cmd] = Array.isArray(spec) ? [...spec] : [spec];
  const holds = {};
  const bridge = {
    log: [],
    violations: [],
    copied: [],
    set(cmd, spec) {
      queues[cmd] = Array.isArray(spec) ? [...spec] : [spec];
    },
    release(name) {
      (holds[name] ??= { waiters: [], released: false }).released = true;
      for (const wake of holds[name].waiters.splice(0)) wake();
    },
  };
  const waitFor = (name) =>
    new Promise((resolve) => {
      const hold = (holds[name] ??= { waiters: [], released: false });
      if (hold.released) resolve();
      else hold.waiters.push(resolve);
    });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  window.__bridge = bridge;
  if (table !== null) {
    window.webkit = {
      messageHandlers: {
        quillory: {
          async postMessage(message) {
            bridge.log.push(JSON.parse(JSON.stringify(message)));
            const queue = queues[message.cmd];
            const spec = queue ? (queue.length > 1 ? queue.shift() : queue[0]) : { error: `no reply for ${message.cmd}` };
            if (spec.hold) await waitFor(spec.hold);
            if (spec.delay) await sleep(spec.delay);
            if ("error" in spec) throw new Error(spec.error);
            return spec.reply;
          },
        },
      },
    };
  }
  if (pane !== undefined) window.__QUILLORY_PANE__ = pane;
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: async (value) => {
        if (clipboard === "refuse") throw new Error("clipboard refused");
        bridge.copied.push(value);
      },
    },
  });
  document.addEventListener("securitypolicyviolation", (event) => {
    bridge.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

// One browser and one server for a test file.
export async function startSuite() {
  const server = await serve();
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    headless: true,
  });
  const base = `http://127.0.0.1:${server.address().port}/`;
  const opened = [];

  // Opens the page with the given bridge table (merged over the defaults; `bridge: false` leaves the shell out).
  async function open({ table = {}, bridge = true, pane, hash = "", clipboard = "ok", viewport, colorScheme } = {}) {
    const context = await browser.newContext({ viewport: viewport ?? { width: 1000, height: 760 }, colorScheme, locale: "en-US" });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("console", (msg) => {
      if (/Content Security Policy|Refused to/i.test(msg.text())) problems.push(`console: ${msg.text()}`);
    });
    await page.addInitScript(pageSetup, { table: bridge ? { ...DEFAULTS, ...table } : null, pane, clipboard });
    await page.goto(base + "index.html" + hash);
    await page.waitForFunction(() => typeof window.__quilloryShowPane === "function");
    const handle = {
      page,
      context,
      problems,
      log: () => page.evaluate(() => window.__bridge.log),
      clearLog: () => page.evaluate(() => (window.__bridge.log.length = 0)),
      commands: async () => (await handle.log()).map((entry) => entry.cmd),
      sent: async (cmd) => (await handle.log()).filter((entry) => entry.cmd === cmd),
      set: (cmd, spec) => page.evaluate(([c, s]) => window.__bridge.set(c, s), [cmd, spec]),
      release: (name) => page.evaluate((n) => window.__bridge.release(n), name),
      copied: () => page.evaluate(() => window.__bridge.copied),
      // Waits until the page has sent `cmd` at least `count` times.
      waitForCommand: (cmd, count = 1) =>
        page.waitForFunction(([c, n]) => window.__bridge.log.filter((e) => e.cmd === c).length >= n, [cmd, count]),
      // No violation of the content security policy and no script error, over the whole test.
      async assertClean() {
        const violations = await page.evaluate(() => window.__bridge.violations);
        return [...violations.map((v) => `csp: ${v}`), ...problems];
      },
    };
    opened.push(handle);
    return handle;
  }

  async function stop() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }

  return { open, stop, base };
}

// The sheet whose backdrop is showing, top last.
export const openSheets = (handle) =>
  handle.page.evaluate(() => ["wizard", "consent"].filter((id) => !document.getElementById(id).parentElement.hidden));

// Lets the page finish what its answered calls started.
export const settle = (handle) => handle.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 30)));

// The page has finished its start-up reads once the profiles were asked for and answered.
export async function ready(handle) {
  await handle.waitForCommand("ui_profiles");
  await settle(handle);
}
