/*
 * corvelle-reader: the browser client of the corvellewebapi card reader
 * service (GET /api/ReadMsg, /api/GetSAMID and /api/Status on this computer).
 *
 * This ES module is the source; corvelle-reader.js, the classic-script form
 * that defines the global `CorvelleReader`, is generated from it
 * (build-classic.mjs). No dependencies and no globals: a JSONP call runs in
 * a hidden frame of its own, removed with its reply.
 *
 *     import { createReader } from "corvelle-reader";
 *     const reader = createReader({ port: 8899, language: "zh" });
 *     const card = await reader.readCard({ waitTime: 30, signal });
 *
 * Every call resolves with the service's record when its "code" is "0" and
 * rejects with a CorvelleReaderError otherwise; the error's `code` is a
 * stable name (NO_CARD, BUSY, ...), its `message` a sentence for the person
 * at the desk, in Chinese or English. Safe by default: fetch only (JSONP
 * only when asked for), and a read is sent again only after a busy reply,
 * when the reader tool did not run.
 */

export const VERSION = "1.0.0";
/** The service's port as its package installs it. */
export const DEFAULT_PORT = 8899;

const DEFAULT_TIMEOUT_MARGIN_MS = 15000;
const DEFAULT_BUSY_RETRY_MS = 10000;
const BUSY_BACKOFF_FIRST_MS = 150;
const BUSY_BACKOFF_MAX_MS = 2000;
/** How long the check that tells a refused origin from a stopped service waits. */
const PROBE_TIMEOUT_MS = 3000;
const WATCH_WAIT_S = 30;
/** A watch starts reads at most this often when the tool answers at once. */
const WATCH_MIN_SPACING_MS = 1000;
const WATCH_BUSY_FIRST_MS = 500;
const WATCH_BUSY_MAX_MS = 8000;
const WATCH_ERROR_FIRST_MS = 1000;
const WATCH_ERROR_MAX_MS = 30000;

/*
 * Every outcome that is not success, by its stable name: the service's and
 * the reader tool's codes, then the client's own. `retryable`: trying again,
 * after the person at the reader did what the message says, can succeed;
 * false where a setting, an installation or a program must change first.
 */
const REPLY_CODES = {
  "-1": "TOOL_FAILED",
  "-2": "NO_CARD",
  "-3": "CARD_ALREADY_READ",
  "-4": "NO_READER",
  "-5": "READER_UNSUPPORTED",
  "-6": "BUSY",
  "-7": "READER_ACCESS_DENIED",
  "-8": "USB_FAILED",
  "-9": "READ_FAILED",
  "-10": "CARD_UNSUPPORTED",
  "-11": "COMMUNICATION_ERROR",
  "-12": "READER_ERROR",
  "-13": "AUTHENTICATION_FAILED",
  "-14": "SAM_SELF_TEST_FAILED",
  "-15": "SAM_NOT_AUTHORIZED",
  "-16": "NO_INFORMATION",
  "-17": "READER_NO_REPLY",
  "-18": "READER_BAD_REPLY",
  "-19": "READER_IN_USE",
  "-20": "READER_CONFIG_ERROR",
};

const ERRORS = {
  TOOL_FAILED: [false,
    "The card reader program on this computer failed. Ask an administrator to check the card reader service.",
    "本机读卡程序运行出错，请联系管理员检查读卡服务。"],
  NO_CARD: [true,
    "No card on the reader. Put the card on the reader and try again.",
    "读卡器上没有证件，请放好证件后重试。"],
  CARD_ALREADY_READ: [true,
    "This card was read already. Take it off the reader, put it back and try again.",
    "该证件已读取，请拿开后重新放到读卡器上再试。"],
  NO_READER: [true,
    "No card reader found. Connect the card reader and try again.",
    "未找到读卡器，请连接读卡器后重试。"],
  READER_UNSUPPORTED: [false,
    "This card reader model is not supported. Ask an administrator.",
    "不支持该型号的读卡器，请联系管理员。"],
  BUSY: [true,
    "The card reader is busy with another request. Try again in a moment.",
    "读卡器正忙，请稍后重试。"],
  READER_ACCESS_DENIED: [false,
    "The card reader service may not use the card reader. Ask an administrator to set up its access rights.",
    "读卡服务无权使用读卡器，请联系管理员设置访问权限。"],
  USB_FAILED: [false,
    "USB does not work on this computer. Ask an administrator.",
    "本机USB无法使用，请联系管理员。"],
  READ_FAILED: [true,
    "The card could not be read. Put it on the reader again, keep it still and try again.",
    "读卡失败，请重新放卡并保持不动后重试。"],
  CARD_UNSUPPORTED: [false,
    "This card cannot be read. Use an identity card or a residence permit.",
    "无法读取该卡片，请使用身份证或居住证。"],
  COMMUNICATION_ERROR: [true,
    "The card reader did not understand the request. Try again; if it keeps happening, check the reader's cable.",
    "读卡器通信出错，请重试；如反复出现，请检查读卡器连线。"],
  READER_ERROR: [true,
    "The card reader reported an error. Try again; if it keeps happening, ask an administrator.",
    "读卡器报告错误，请重试；如反复出现，请联系管理员。"],
  AUTHENTICATION_FAILED: [true,
    "The card could not be verified. Put it on the reader again and try again.",
    "证件认证失败，请重新放卡后重试。"],
  SAM_SELF_TEST_FAILED: [false,
    "The card reader's security module failed its self-test. The reader needs service.",
    "读卡器安全模块自检失败，读卡器需要维修。"],
  SAM_NOT_AUTHORIZED: [false,
    "The card reader's security module is not authorised. The reader needs service.",
    "读卡器安全模块未授权，读卡器需要维修。"],
  NO_INFORMATION: [true,
    "The card reader had no answer to give. Try again; if it keeps happening, ask an administrator.",
    "读卡器无此信息，请重试；如反复出现，请联系管理员。"],
  READER_NO_REPLY: [true,
    "The card reader does not answer. Check that it is connected and try again.",
    "读卡器无应答，请检查连接后重试。"],
  READER_BAD_REPLY: [true,
    "The card reader's answer was garbled. Try again; if it keeps happening, check the reader's cable.",
    "读卡器应答有误，请重试；如反复出现，请检查读卡器连线。"],
  READER_IN_USE: [true,
    "Another program is using the card reader. Try again later.",
    "读卡器被其他程序占用，请稍后重试。"],
  READER_CONFIG_ERROR: [false,
    "The card reader's settings are wrong. Ask an administrator.",
    "读卡器设置有误，请联系管理员。"],
  UNKNOWN: [false,
    "The card reader reported an unknown problem. Ask an administrator.",
    "读卡器报告了未知问题，请联系管理员。"],
  NETWORK: [true,
    "The card reader service on this computer does not answer. Check that it is running and that this page uses the right port.",
    "无法连接本机的读卡服务，请确认读卡服务正在运行，且本页面使用的端口正确。"],
  PERMISSION_DENIED: [false,
    "The browser does not let this page use devices on this computer. Allow \u201clocal network access\u201d for this site in the browser's site settings, then try again.",
    "浏览器不允许本页面访问本机设备。请在浏览器的网站设置中为本网站允许\u201c本地网络访问\u201d，然后重试。"],
  ORIGIN_REFUSED: [false,
    "The card reader service on this computer does not accept requests from this page. Ask an administrator to allow this site.",
    "本机读卡服务不接受来自本页面的请求，请联系管理员允许本网站访问。"],
  TIMEOUT: [true,
    "The card reader service did not answer in time. Try again.",
    "读卡服务未及时应答，请重试。"],
  ABORTED: [false,
    "Cancelled.",
    "已取消。"],
  BAD_REPLY: [false,
    "The answer from the card reader service was not understood. Ask an administrator to check the service.",
    "无法识别读卡服务的应答，请联系管理员检查读卡服务。"],
  BAD_OPTION: [false,
    "The page asked for something the card reader service does not support. Ask the page's developer.",
    "页面的请求设置有误，请联系页面开发人员。"],
};

/** Every name an error's `code` can have. */
export const ERROR_CODES = Object.freeze(Object.keys(ERRORS));

/** "zh" for a browser language of the zh family, else "en". */
function browserLanguage() {
  const nav = typeof navigator !== "undefined" ? navigator : null;
  const list = nav ? (nav.languages && nav.languages.length ? nav.languages : [nav.language]) : [];
  return /^zh\b/i.test(String(list[0] || "")) ? "zh" : "en";
}

function pickLanguage(language) {
  if (language === undefined || language === null || language === "") return browserLanguage();
  if (language === "zh" || language === "en") return language;
  return null;
}

/**
 * The sentence for an error name in "zh" or "en" (default: the browser's
 * language). An unknown name gives the text of UNKNOWN.
 */
export function messageFor(code, language) {
  const entry = Object.prototype.hasOwnProperty.call(ERRORS, code) ? ERRORS[code] : ERRORS.UNKNOWN;
  return (pickLanguage(language) || "en") === "zh" ? entry[2] : entry[1];
}

/** The stable name for a reply's "code" member ("-2" gives NO_CARD). */
export function errorCodeFor(replyCode) {
  return Object.prototype.hasOwnProperty.call(REPLY_CODES, replyCode) ? REPLY_CODES[replyCode] : "UNKNOWN";
}

// Errors of every copy of this client carry this mark, so `instanceof`
// holds across copies (a bundle and a classic script on one page).
const BRAND = Symbol.for("corvelle-reader.error");

/**
 * The one error class. `code`: the stable name; `message`: the sentence for
 * the person at the desk; `retryable`; `replyCode`, `retcode`, `retmsg`,
 * `errmsg`: the reply's members ("" for the client's own outcomes); `reply`:
 * the whole record or null; `language`: the message's language.
 */
export class CorvelleReaderError extends Error {
  constructor(code, info) {
    info = info || {};
    const language = pickLanguage(info.language) || "en";
    super(messageFor(code, language), info.cause !== undefined ? { cause: info.cause } : undefined);
    const reply = info.reply || null;
    const known = Object.prototype.hasOwnProperty.call(ERRORS, code);
    Object.defineProperty(this, BRAND, { value: true });
    this.name = "CorvelleReaderError";
    this.code = known ? code : "UNKNOWN";
    this.retryable = ERRORS[this.code][0];
    this.language = language;
    this.replyCode = reply ? String(reply.code) : "";
    this.retcode = reply ? String(reply.retcode || "") : "";
    this.retmsg = reply ? String(reply.retmsg || "") : "";
    this.errmsg = reply ? String(reply.errmsg || "") : "";
    this.reply = reply;
  }

  static [Symbol.hasInstance](value) {
    return !!value && typeof value === "object" && value[BRAND] === true;
  }
}

// ---- dates and images of a card ---------------------------------------------

/** "19900307" as "1990-03-07"; any other text ("长期", "") unchanged. */
export function isoDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})$/.exec(String(text || ""));
  return m ? m[1] + "-" + m[2] + "-" + m[3] : String(text || "");
}

/** The type of a Base64 image from its first bytes; the tool's default is BMP. */
function imageType(base64) {
  if (base64.startsWith("/9j/")) return "image/jpeg";
  if (base64.startsWith("iVBORw0KGgo")) return "image/png";
  if (base64.startsWith("R0lGOD")) return "image/gif";
  return "image/bmp";
}

/** A Blob of a Base64 image, or null for "" and for text that is not Base64. */
export function imageBlob(base64) {
  if (!base64) return null;
  let bytes;
  try {
    const raw = atob(base64);
    bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  } catch (e) {
    return null;
  }
  return new Blob([bytes], { type: imageType(base64) });
}

/** A data: URL of a Base64 image ("" for ""), for an <img> element's src. */
export function imageDataUrl(base64) {
  return base64 ? "data:" + imageType(base64) + ";base64," + base64 : "";
}

const IMAGE_MEMBERS = { photo: "photobase64", front: "frontImg", back: "backImg" };

/**
 * A card as readCard gives it: the reply's 31 members unchanged, the three
 * dates also as YYYY-MM-DD, and the images as Blobs and object URLs.
 */
export class Card {
  constructor(record) {
    Object.assign(this, record);
    /** Date of birth, YYYY-MM-DD. */
    this.bornDate = isoDate(record.born);
    /** Start of validity, YYYY-MM-DD. */
    this.validFrom = isoDate(record.userlifeb);
    /** End of validity, YYYY-MM-DD, or the card's own text ("长期": no end). */
    this.validUntil = isoDate(record.userlifee);
    Object.defineProperty(this, "_urls", { value: {}, writable: true });
  }

  /** "photo", "front" or "back" as a Blob, or null when the card has none. */
  imageBlob(which) {
    const member = IMAGE_MEMBERS[which];
    return member ? imageBlob(this[member]) : null;
  }

  /** An object URL of that image ("" when none); made once, freed by revokeImageUrls. */
  imageUrl(which) {
    if (!Object.prototype.hasOwnProperty.call(this._urls, which)) {
      const blob = this.imageBlob(which);
      this._urls[which] = blob ? URL.createObjectURL(blob) : "";
    }
    return this._urls[which];
  }

  /** The photo's object URL ("" when none): imageUrl("photo"). */
  photoUrl() {
    return this.imageUrl("photo");
  }

  /** The card front's object URL ("" when none): imageUrl("front"). */
  frontImageUrl() {
    return this.imageUrl("front");
  }

  /** The card back's object URL ("" when none): imageUrl("back"). */
  backImageUrl() {
    return this.imageUrl("back");
  }

  /** Frees the object URLs made by imageUrl. */
  revokeImageUrls() {
    for (const url of Object.values(this._urls)) if (url) URL.revokeObjectURL(url);
    this._urls = {};
  }
}

// ---- options ------------------------------------------------------------------

function badOption(language) {
  return new CorvelleReaderError("BAD_OPTION", { language });
}

function validPort(port) {
  const n = typeof port === "string" && /^\d{1,5}$/.test(port) ? Number(port) : port;
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

/** The service's URL without a trailing slash, or null when the options name none that works. */
function serviceUrl(options) {
  if (options.baseUrl !== undefined && options.baseUrl !== null && options.baseUrl !== "") {
    let url;
    try {
      url = new URL(String(options.baseUrl));
    } catch (e) {
      return null;
    }
    if ((url.protocol !== "http:" && url.protocol !== "https:") || url.search || url.hash || url.username) return null;
    return url.href.replace(/\/+$/, "");
  }
  const port = options.port === undefined || options.port === null || options.port === "" ? DEFAULT_PORT : validPort(options.port);
  let host = options.host === undefined || options.host === null || options.host === "" ? "127.0.0.1" : String(options.host);
  if (host.indexOf(":") >= 0 && host.charAt(0) !== "[") host = "[" + host + "]";
  if (port === null || !/^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)$/.test(host)) return null;
  return "http://" + host + ":" + port;
}

function nonNegative(value, fallback) {
  if (value === undefined || value === null) return fallback;
  return typeof value === "number" && value >= 0 && Number.isFinite(value) ? value : NaN;
}

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) return reject(signal.reason);
    const timer = setTimeout(() => {
      if (signal) signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    function onAbort() {
      clearTimeout(timer);
      reject(signal.reason);
    }
    if (signal) signal.addEventListener("abort", onAbort, { once: true });
  });
}

function queryString(params) {
  return Object.keys(params).map((k) => encodeURIComponent(k) + "=" + encodeURIComponent(params[k])).join("&");
}

// ---- why a request did not arrive ---------------------------------------------

function isLoopbackHost(hostname) {
  return hostname === "localhost" || hostname === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(hostname);
}

/*
 * The browser's Local Network Access permission for the service's address.
 * Chromium 142 named it "local-network-access"; later versions split it into
 * "loopback-network" (this computer) and "local-network" (the LAN). The first
 * name that the browser knows counts. "denied", "prompt", "granted", or "" when
 * the browser has no such permission.
 */
async function localNetworkPermission(base) {
  const perms = typeof navigator !== "undefined" && navigator.permissions;
  if (!perms || typeof perms.query !== "function") return "";
  const names = isLoopbackHost(new URL(base).hostname)
    ? ["loopback-network", "local-network-access"]
    : ["local-network", "local-network-access"];
  for (const name of names) {
    try {
      return (await perms.query({ name })).state;
    } catch (e) {
      // Not a permission of this browser: try the next name.
    }
  }
  return "";
}

/*
 * Something is listening but refuses this page: a request that the browser
 * makes without CORS comes back (opaque), while the real one failed. Asks
 * /api/Status, which never touches the reader.
 */
async function answersWithoutCors(base) {
  if (typeof fetch !== "function") return false;
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), PROBE_TIMEOUT_MS);
  try {
    const res = await fetch(base + "/api/Status", { mode: "no-cors", cache: "no-store", credentials: "omit", signal: ctl.signal });
    return res.type === "opaque";
  } catch (e) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/** Whether this page itself is on this computer (or a file), where the permission never applies. */
function pageOnLoopback() {
  const loc = globalThis.location;
  return !loc || loc.protocol === "file:" || !loc.hostname || isLoopbackHost(loc.hostname);
}

/*
 * The name for a request that failed before any reply could be read. A
 * denied permission is the browser's doing. So is a permission never granted
 * ("prompt") when a page from elsewhere asks this computer: Chromium lets no
 * such request through without it. Otherwise the service is asked once
 * more without CORS, to tell a refused origin from a stopped service.
 */
async function diagnose(base) {
  const state = await localNetworkPermission(base);
  if (state === "denied") return "PERMISSION_DENIED";
  if (state === "prompt" && isLoopbackHost(new URL(base).hostname) && !pageOnLoopback()) return "PERMISSION_DENIED";
  return (await answersWithoutCors(base)) ? "ORIGIN_REFUSED" : "NETWORK";
}

// ---- the two transports ---------------------------------------------------------

/*
 * One request; resolves with the parsed reply, rejects with a name:
 * { failed: "NETWORK" | "TIMEOUT" | "ABORTED" | "BAD_REPLY" | "ORIGIN_REFUSED", cause }.
 */
async function viaFetch(url, timeoutMs, signal) {
  const ctl = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    ctl.abort();
  }, timeoutMs);
  const onAbort = () => ctl.abort();
  if (signal) signal.addEventListener("abort", onAbort, { once: true });
  try {
    let res;
    try {
      res = await fetch(url, { method: "GET", cache: "no-store", credentials: "omit", signal: ctl.signal });
    } catch (e) {
      throw { failed: signal && signal.aborted ? "ABORTED" : timedOut ? "TIMEOUT" : "NETWORK", cause: e };
    }
    if (res.status === 403) throw { failed: "ORIGIN_REFUSED" };
    if (!res.ok) throw { failed: "BAD_REPLY", cause: new Error("HTTP status " + res.status) };
    let text;
    try {
      text = await res.text();
    } catch (e) {
      throw { failed: signal && signal.aborted ? "ABORTED" : timedOut ? "TIMEOUT" : "NETWORK", cause: e };
    }
    try {
      return JSON.parse(text);
    } catch (e) {
      throw { failed: "BAD_REPLY", cause: e };
    }
  } finally {
    clearTimeout(timer);
    if (signal) signal.removeEventListener("abort", onAbort);
  }
}

let jsonpSerial = 0;

/*
 * One request through JSONP: a <script> whose reply calls a one-off function.
 * The script runs in a hidden frame of this page's origin, and the function
 * is a global of that frame, not of the page; removing the frame once the
 * reply came, or on a time-out or an abort, removes both and ends a request
 * still in flight (so the service stops the tool's run). The script is read
 * as UTF-8 whatever the page's own encoding (the service names no charset),
 * and names this page's origin, which the service's list of allowed origins
 * may ask for.
 */
function viaJsonp(url, timeoutMs, signal) {
  const doc = globalThis.document;
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) return reject({ failed: "ABORTED" });
    jsonpSerial += 1;
    const name = "__corvelleReader_" + jsonpSerial + "_" + Math.floor(Math.random() * 1e9);
    const frame = doc.createElement("iframe");
    frame.hidden = true;
    frame.tabIndex = -1;
    frame.title = "card reader request";
    frame.setAttribute("aria-hidden", "true");
    (doc.body || doc.documentElement).appendChild(frame);
    let settled = false;
    const timer = setTimeout(() => finish({ failed: "TIMEOUT" }), timeoutMs);
    const onAbort = () => finish({ failed: "ABORTED" });
    function finish(err, value) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (signal) signal.removeEventListener("abort", onAbort);
      frame.remove();
      if (err) reject(err);
      else resolve(value);
    }
    const win = frame.contentWindow;
    const fdoc = frame.contentDocument;
    if (!win || !fdoc) return finish({ failed: "NETWORK" });
    // The record is made in the frame; a copy of its members lives on here.
    win[name] = (record) => finish(null, record && typeof record === "object" ? Object.assign({}, record) : record);
    const script = fdoc.createElement("script");
    script.onerror = () => finish({ failed: "NETWORK" });
    // A script that ran without calling back is no JSONP reply.
    script.onload = () => setTimeout(() => finish({ failed: "BAD_REPLY" }), 0);
    if (signal) signal.addEventListener("abort", onAbort, { once: true });
    script.charset = "utf-8";
    // A CORS request, so that it names this page's origin (a frame without
    // an address of its own sends no referrer); every reply of the service
    // allows it.
    script.crossOrigin = "anonymous";
    script.src = url + (url.indexOf("?") >= 0 ? "&" : "?") + "callback=" + name;
    (fdoc.head || fdoc.documentElement).appendChild(script);
  });
}

function isRecord(value) {
  return !!value && typeof value === "object" && typeof value.code === "string";
}

// ---- the reader -------------------------------------------------------------------

/**
 * A reader bound to one service. Options: `baseUrl` ("http://127.0.0.1:8899")
 * or `port` (default 8899) and `host` (default 127.0.0.1); `transport` "fetch" (default) or
 * "jsonp"; `language` "zh" or "en" (default: the browser's); `busyRetryMs`
 * (10000), `timeoutMargin` (15000), `onRetry`. Throws a BAD_OPTION error for
 * options that cannot work (a port outside 1 to 65535, an unknown transport).
 */
export function createReader(options) {
  options = options || {};
  const language = pickLanguage(options.language);
  if (language === null) throw badOption("en");
  const base = serviceUrl(options);
  const transport = options.transport === undefined ? "fetch" : options.transport;
  const margin = nonNegative(options.timeoutMargin, DEFAULT_TIMEOUT_MARGIN_MS);
  const defaultBusyRetry = nonNegative(options.busyRetryMs, DEFAULT_BUSY_RETRY_MS);
  if (base === null || (transport !== "fetch" && transport !== "jsonp") || Number.isNaN(margin) ||
      Number.isNaN(defaultBusyRetry) || (transport === "jsonp" && !globalThis.document) ||
      (options.onRetry !== undefined && typeof options.onRetry !== "function")) {
    throw badOption(language);
  }

  const fail = (code, extra) => new CorvelleReaderError(code, Object.assign({ language }, extra));

  // One request and its reply record; failures become CorvelleReaderErrors.
  async function requestOnce(path, params, waitSeconds, signal) {
    const url = base + path + (Object.keys(params).length ? "?" + queryString(params) : "");
    const timeoutMs = waitSeconds * 1000 + margin;
    let record;
    try {
      record = transport === "jsonp" ? await viaJsonp(url, timeoutMs, signal) : await viaFetch(url, timeoutMs, signal);
    } catch (e) {
      if (!e || !e.failed) throw e;
      const code = e.failed === "NETWORK" ? await diagnose(base) : e.failed;
      throw fail(code, { cause: e.cause !== undefined ? e.cause : signal && signal.aborted ? signal.reason : undefined });
    }
    if (!isRecord(record)) throw fail("BAD_REPLY");
    return record;
  }

  // A request again after each busy reply (the tool did not run then), with
  // a jittered back-off, until busyRetryMs has passed; never after any other
  // outcome.
  async function call(path, params, waitSeconds, callOptions) {
    const signal = callOptions.signal;
    const busyRetry = nonNegative(callOptions.busyRetryMs, defaultBusyRetry);
    if (Number.isNaN(busyRetry)) throw badOption(language);
    const onRetry = callOptions.onRetry || options.onRetry;
    const deadline = Date.now() + busyRetry;
    for (let attempt = 1; ; attempt++) {
      if (signal && signal.aborted) throw fail("ABORTED", { cause: signal.reason });
      const record = await requestOnce(path, params, waitSeconds, signal);
      if (record.code === "0") return record;
      if (record.code === "-6") {
        const cap = Math.min(BUSY_BACKOFF_MAX_MS, BUSY_BACKOFF_FIRST_MS * 2 ** (attempt - 1));
        const delay = Math.round(cap / 2 + (Math.random() * cap) / 2);
        if (Date.now() + delay <= deadline) {
          if (typeof onRetry === "function") {
            try {
              onRetry({ attempt, delayMs: delay, reply: record });
            } catch (e) {
              // The page's own fault; the read goes on.
            }
          }
          try {
            await sleep(delay, signal);
          } catch (e) {
            throw fail("ABORTED", { cause: e });
          }
          continue;
        }
      }
      throw fail(errorCodeFor(record.code), { reply: record });
    }
  }

  function cardParams(o) {
    const params = {};
    let wait = 0;
    if (o.noPhoto) params.NoPhoto = "1";
    if (o.readOnce) params.readOnce = "1";
    if (o.waitTime !== undefined && o.waitTime !== null && o.waitTime !== 0) {
      wait = o.waitTime;
      if (!Number.isInteger(wait) || wait < 1 || wait > 600) return null;
      params.waitTime = String(wait);
    }
    return { params, wait };
  }

  /** Reads the card on the reader: noPhoto, readOnce, waitTime (1 to 600 s), signal, busyRetryMs, onRetry. */
  async function readCard(o) {
    o = o || {};
    const p = cardParams(o);
    if (!p) throw badOption(language);
    return new Card(await call("/api/ReadMsg", p.params, p.wait, o));
  }

  /** Reads the reader's SAM id; the record's retmsg holds it. */
  function getSamId(o) {
    return call("/api/GetSAMID", {}, 0, o || {});
  }

  /** The service's state: serverVersion, toolVersion, busy ("1"/"0"), simulator ("1"/"0"). Never touches the reader. */
  function status(o) {
    return call("/api/Status", {}, 0, Object.assign({}, o, { busyRetryMs: 0 }));
  }

  /*
   * Reports each card placed on the reader once: waiting reads with
   * readOnce, one after another, so a card that stays on the reader is not
   * read again and the next one is read as soon as it is placed. Keeps the
   * reader busy between cards. A busy reader (another page reading or
   * watching) is asked again after a growing, jittered pause; other failures
   * go to onError and are tried again after a growing pause. Resolves when
   * the signal aborts; rejects only on options that cannot work.
   */
  async function watch(o) {
    o = o || {};
    const signal = o.signal;
    const wait = o.waitTime === undefined ? WATCH_WAIT_S : o.waitTime;
    const p = cardParams({ noPhoto: o.noPhoto, readOnce: true, waitTime: wait });
    if (!p || wait === 0 || typeof o.onCard !== "function" || (o.onError !== undefined && typeof o.onError !== "function")) {
      throw badOption(language);
    }
    const report = (fn, value) => {
      try {
        fn(value);
      } catch (e) {
        // The page's own fault; watching goes on.
      }
    };
    let busyStreak = 0;
    let errorStreak = 0;
    while (!(signal && signal.aborted)) {
      const started = Date.now();
      let pause = 0;
      try {
        const card = new Card(await call("/api/ReadMsg", p.params, p.wait, { signal, busyRetryMs: 0 }));
        busyStreak = errorStreak = 0;
        report(o.onCard, card);
      } catch (err) {
        if (!(err instanceof CorvelleReaderError)) throw err;
        if (err.code === "ABORTED") break;
        if (err.code === "NO_CARD" || err.code === "CARD_ALREADY_READ") {
          busyStreak = errorStreak = 0;
          pause = WATCH_MIN_SPACING_MS - (Date.now() - started);
        } else if (err.code === "BUSY") {
          busyStreak += 1;
          const cap = Math.min(WATCH_BUSY_MAX_MS, WATCH_BUSY_FIRST_MS * 2 ** (busyStreak - 1));
          pause = cap / 2 + (Math.random() * cap) / 2;
          if (o.onError) report(o.onError, err);
        } else {
          errorStreak += 1;
          pause = Math.min(WATCH_ERROR_MAX_MS, WATCH_ERROR_FIRST_MS * 2 ** (errorStreak - 1));
          if (o.onError) report(o.onError, err);
        }
      }
      if (pause > 0) {
        try {
          await sleep(Math.round(pause), signal);
        } catch (e) {
          break;
        }
      }
    }
  }

  return Object.freeze({ baseUrl: base, transport, language, readCard, getSamId, status, watch });
}

// ---- one-call forms -------------------------------------------------------------

function oneCall(method) {
  return (options) => {
    let reader;
    try {
      reader = createReader(options);
    } catch (e) {
      return Promise.reject(e);
    }
    return reader[method](options);
  };
}

/** createReader(options).readCard(options) in one call. */
export const readCard = oneCall("readCard");
/** createReader(options).getSamId(options) in one call. */
export const getSamId = oneCall("getSamId");
/** createReader(options).status(options) in one call. */
export const status = oneCall("status");
