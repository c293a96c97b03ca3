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

export const VERSION = "1.1.0";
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
/** How long a watch that just took over asks a reader still busy with the previous watcher's run. */
const TAKE_OVER_BUSY_RETRY_MS = 3000;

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
  NOT_THIS_SERVICE: [false,
    "Another program answers on the card reader service's port. Check the port this page uses.",
    "读卡服务的端口上应答的是其他程序，请检查本页面使用的端口。"],
  BLOCKED_BY_PAGE_POLICY: [false,
    "This page's security settings do not let it reach the card reader service. Ask the page's developer to allow the service in the page's Content-Security-Policy.",
    "本页面的安全设置（内容安全策略）不允许访问读卡服务，请联系页面开发人员放行读卡服务。"],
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

/** A value as a BAD_OPTION message shows it: short, and never the page's own objects. */
function describeValue(value) {
  if (typeof value === "string") return JSON.stringify(value.length > 40 ? value.slice(0, 40) + "\u2026" : value);
  if (typeof value === "function") return "a function";
  if (value === null || typeof value !== "object") return String(value);
  return Array.isArray(value) ? "an array" : "an object";
}

/**
 * The one error class. `code`: the stable name; `message`: the sentence for
 * the person at the desk (for BAD_OPTION followed by the option and its
 * value, for BLOCKED_BY_PAGE_POLICY by the policy line to add); `retryable`;
 * `replyCode`, `retcode`, `retmsg`, `errmsg`: the reply's members ("" for
 * the client's own outcomes); `reply`: the whole record or null; `language`:
 * the message's language; `option` and `value` (BAD_OPTION), `directive`
 * (BLOCKED_BY_PAGE_POLICY).
 */
export class CorvelleReaderError extends Error {
  constructor(code, info) {
    info = info || {};
    const language = pickLanguage(info.language) || "en";
    let text = messageFor(code, language);
    if (info.option !== undefined) text += " (" + info.option + ": " + describeValue(info.value) + ")";
    if (info.directive) text += " (" + info.directive + ")";
    super(text, info.cause !== undefined ? { cause: info.cause } : undefined);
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
    if (info.option !== undefined) {
      this.option = String(info.option);
      this.value = info.value;
    }
    if (info.directive) this.directive = String(info.directive);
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

// ---- codes of a card's texts ------------------------------------------------------

/* The sex as the reader tool names it, by its GB/T 2261.1 code. */
const SEX_CODES = { "未知": "0", "男": "1", "女": "2", "未说明": "9" };

/* The ethnic groups in the order of their GB 3304 codes (01 to 56), as the
 * reader tool names them (without the trailing 族). */
const NATIONS = [
  "汉", "蒙古", "回", "藏", "维吾尔", "苗", "彝", "壮", "布依", "朝鲜",
  "满", "侗", "瑶", "白", "土家", "哈尼", "哈萨克", "傣", "黎", "傈僳",
  "佤", "畲", "高山", "拉祜", "水", "东乡", "纳西", "景颇", "柯尔克孜", "土",
  "达斡尔", "仫佬", "羌", "布朗", "撒拉", "毛南", "仡佬", "锡伯", "阿昌", "普米",
  "塔吉克", "怒", "乌孜别克", "俄罗斯", "鄂温克", "德昂", "保安", "裕固", "京", "塔塔尔",
  "独龙", "鄂伦春", "赫哲", "门巴", "珞巴", "基诺",
];
const NATION_CODES = (() => {
  const codes = { "其他": "97", "外国血统中国籍人士": "98", "外国血统": "98" };
  NATIONS.forEach((name, i) => {
    codes[name] = String(i + 1).padStart(2, "0");
  });
  return codes;
})();

/** The GB/T 2261.1 code of a sex as the card gives it ("男" gives "1", "女" "2"); "" for any other text. */
export function sexCode(text) {
  const key = String(text || "").trim();
  return Object.prototype.hasOwnProperty.call(SEX_CODES, key) ? SEX_CODES[key] : "";
}

/**
 * The GB 3304 code of an ethnic group as the card gives it ("汉" or "汉族"
 * gives "01", "其他" "97"); "" for any other text (a foreign card's
 * nationality, for one).
 */
export function nationCode(text) {
  let key = String(text || "").trim();
  if (!Object.prototype.hasOwnProperty.call(NATION_CODES, key) && key.length > 1 && key.endsWith("族")) key = key.slice(0, -1);
  return Object.prototype.hasOwnProperty.call(NATION_CODES, key) ? NATION_CODES[key] : "";
}

/** The card types the reader tool knows: "" a resident identity card, "I" a foreign permanent resident card, "J" a residence permit for Hong Kong, Macao and Taiwan residents. */
export const CARD_TYPES = Object.freeze(["", "I", "J"]);

/** "YYYY-MM-DD" of a date in the local calendar. */
function localDay(date) {
  return date.getFullYear() + "-" + String(date.getMonth() + 1).padStart(2, "0") + "-" + String(date.getDate()).padStart(2, "0");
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

  /** The sex's GB/T 2261.1 code ("1", "2"; "" when unknown). */
  sexCode() {
    return sexCode(this.sex);
  }

  /** The ethnic group's GB 3304 code ("01" to "56", "97", "98"; "" otherwise). */
  nationCode() {
    return nationCode(this.nation);
  }

  /** The last day of validity, YYYY-MM-DD; null when the card has no end (its text for "long term"); "" when the card gives no date. */
  expiresOn() {
    const end = String(this.userlifee || "").trim();
    if (end === "长期") return null;
    return /^\d{8}$/.test(end) ? isoDate(end) : "";
  }

  /** Whether the card's validity ended before `now`'s day (default: today); false for "long term" and for no date. */
  isExpired(now) {
    const end = this.expiresOn();
    return !!end && localDay(now instanceof Date ? now : new Date()) > end;
  }
}

// ---- options ------------------------------------------------------------------

/** A BAD_OPTION error naming the option and the value given. */
function badOption(language, option, value) {
  return new CorvelleReaderError("BAD_OPTION", { language, option, value });
}

function validPort(port) {
  const n = typeof port === "string" && /^\d{1,5}$/.test(port) ? Number(port) : port;
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

function given(value) {
  return value !== undefined && value !== null && value !== "";
}

/**
 * The service's URL without a trailing slash, or [option, value] naming the
 * option that cannot work.
 */
function serviceUrl(options) {
  if (given(options.baseUrl)) {
    let url;
    try {
      url = new URL(String(options.baseUrl));
    } catch (e) {
      return ["baseUrl", options.baseUrl];
    }
    if ((url.protocol !== "http:" && url.protocol !== "https:") || url.search || url.hash || url.username) {
      return ["baseUrl", options.baseUrl];
    }
    return url.href.replace(/\/+$/, "");
  }
  const port = given(options.port) ? validPort(options.port) : DEFAULT_PORT;
  if (port === null) return ["port", options.port];
  let host = given(options.host) ? String(options.host) : "127.0.0.1";
  if (host.indexOf(":") >= 0 && host.charAt(0) !== "[") host = "[" + host + "]";
  if (!/^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)$/.test(host)) return ["host", options.host];
  return "http://" + host + ":" + port;
}

function nonNegative(value, fallback) {
  if (value === undefined || value === null) return fallback;
  return typeof value === "number" && value >= 0 && Number.isFinite(value) ? value : NaN;
}

/** The name for a call that its signal ended: TIMEOUT for AbortSignal.timeout(), else ABORTED. */
function abortCode(signal) {
  const reason = signal && signal.reason;
  return reason && typeof reason === "object" && reason.name === "TimeoutError" ? "TIMEOUT" : "ABORTED";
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

/*
 * A page's handler that throws is the page's own fault: the call or the watch
 * goes on, and the exception reaches the page's error reporting (the console,
 * window.onerror, a test's pageerror) as an uncaught one would.
 */
function callHandler(fn, value) {
  try {
    fn(value);
  } catch (e) {
    if (typeof globalThis.reportError === "function") globalThis.reportError(e);
    else setTimeout(() => {
      throw e;
    }, 0);
  }
}

// ---- why a request did not arrive ---------------------------------------------

function isLoopbackHost(hostname) {
  return hostname === "localhost" || hostname === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(hostname);
}

function originOf(url) {
  try {
    return new URL(url).origin;
  } catch (e) {
    return "";
  }
}

/*
 * The page's own Content-Security-Policy may forbid the request. The browser
 * then fails it just as it fails one that nothing answers, and tells the page
 * only through a securitypolicyviolation event; the events are kept for a
 * short while (from the first reader made on the page) to tell the two apart.
 */
const violations = [];
let violationsWatched = false;

function noteViolation(e) {
  violations.push({ origin: originOf(String(e.blockedURI || "")), directive: String(e.effectiveDirective || e.violatedDirective || ""), at: Date.now() });
  if (violations.length > 20) violations.shift();
}

function watchViolations() {
  const doc = globalThis.document;
  if (violationsWatched || !doc || typeof doc.addEventListener !== "function") return;
  violationsWatched = true;
  doc.addEventListener("securitypolicyviolation", noteViolation);
}

/** The policy line that would let a request to base through, when a violation since `since` blocked one. */
function policyBlock(base, since) {
  const origin = originOf(base);
  for (let i = violations.length - 1; i >= 0; i--) {
    const v = violations[i];
    if (v.at >= since - 50 && v.origin === origin) return (v.directive.split(" ")[0] || "connect-src") + " " + origin;
  }
  return "";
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

async function fetchWithin(url, init, ms) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), ms);
  try {
    return await fetch(url, Object.assign({ cache: "no-store", credentials: "omit", signal: ctl.signal }, init));
  } finally {
    clearTimeout(timer);
  }
}

/** Whether a parsed reply has the members of this service's /api/Status. */
function isStatusShape(value) {
  return !!value && typeof value === "object" && value.code === "0" &&
    ["serverVersion", "toolVersion", "busy", "simulator"].every((k) => typeof value[k] === "string");
}

/*
 * Who answers on the service's address, asked through /api/Status, which
 * never touches the reader: "service" (this service, and it serves this
 * page), "other" (a server whose answer this page can read but which is not
 * this service), "refusing" (a server answers but lets this page read
 * nothing: this service refusing the page's origin, which it answers without
 * any Access-Control header, or another server that allows no cross-origin
 * reads), or "nothing".
 */
async function whoAnswers(base) {
  if (typeof fetch !== "function") return "nothing";
  try {
    const res = await fetchWithin(base + "/api/Status", { mode: "cors" }, PROBE_TIMEOUT_MS);
    let body = null;
    try {
      body = JSON.parse(await res.text());
    } catch (e) {
      // not JSON: not this service
    }
    // An older service without the status route answers its own 404.
    const ownNotFound = res.status === 404 && body && body.message === "Not Found" && Object.keys(body).length === 1;
    return (res.ok && isStatusShape(body)) || ownNotFound ? "service" : "other";
  } catch (e) {
    // Unreadable or not answered: ask once more without CORS.
  }
  try {
    const res = await fetchWithin(base + "/api/Status", { mode: "no-cors" }, PROBE_TIMEOUT_MS);
    return res.type === "opaque" ? "refusing" : "nothing";
  } catch (e) {
    return "nothing";
  }
}

/** Whether this page itself is on this computer (or a file), where the permission never applies. */
function pageOnLoopback() {
  const loc = globalThis.location;
  return !loc || loc.protocol === "file:" || !loc.hostname || isLoopbackHost(loc.hostname);
}

/*
 * The name for a request that failed before any reply could be read, and
 * the policy line to add for BLOCKED_BY_PAGE_POLICY. The page's own policy
 * comes first; then the browser's permission: a denied one, or one never
 * granted ("prompt") when a page from elsewhere asks this computer, since
 * Chromium lets no such request through without it. Otherwise the service's
 * address is asked who answers there.
 */
async function diagnose(base, since) {
  let directive = policyBlock(base, since);
  if (directive) return { code: "BLOCKED_BY_PAGE_POLICY", directive };
  const state = await localNetworkPermission(base);
  if (state === "denied") return { code: "PERMISSION_DENIED" };
  if (state === "prompt" && isLoopbackHost(new URL(base).hostname) && !pageOnLoopback()) return { code: "PERMISSION_DENIED" };
  const who = await whoAnswers(base);
  // The probes themselves meet the policy: its events have arrived by now.
  directive = policyBlock(base, since);
  if (directive) return { code: "BLOCKED_BY_PAGE_POLICY", directive };
  return { code: who === "other" ? "NOT_THIS_SERVICE" : who === "refusing" ? "ORIGIN_REFUSED" : "NETWORK" };
}

// ---- the transports -------------------------------------------------------------

/*
 * One request; resolves with the parsed reply, rejects with a name:
 * { failed: "NETWORK" | "TIMEOUT" | "ABORTED" | "BAD_REPLY" | "ORIGIN_REFUSED" | "NOT_THIS_SERVICE", cause }.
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
  const ended = (e) => (signal && signal.aborted
    ? { failed: abortCode(signal), cause: signal.reason }
    : { failed: timedOut ? "TIMEOUT" : "NETWORK", cause: e });
  try {
    let res;
    try {
      res = await fetch(url, { method: "GET", cache: "no-store", credentials: "omit", signal: ctl.signal });
    } catch (e) {
      throw ended(e);
    }
    let text;
    try {
      text = await res.text();
    } catch (e) {
      throw ended(e);
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      value = undefined;
    }
    // This service refuses with 403 {"message":"Forbidden"} and never lets
    // the page read that; any other readable refusal or page is another server's.
    if (res.status === 403 && value && value.message === "Forbidden") throw { failed: "ORIGIN_REFUSED" };
    if (!res.ok || value === undefined) throw { failed: "BAD_REPLY", cause: new Error("HTTP status " + res.status), check: true };
    return value;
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
    if (signal && signal.aborted) return reject({ failed: abortCode(signal), cause: signal.reason });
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
    const onAbort = () => finish({ failed: abortCode(signal), cause: signal.reason });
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
    // The frame inherits the page's policy; its refusals are told in the frame.
    fdoc.addEventListener("securitypolicyviolation", noteViolation);
    // The record is made in the frame; a copy of its members lives on here.
    win[name] = (record) => finish(null, record && typeof record === "object" ? Object.assign({}, record) : record);
    const script = fdoc.createElement("script");
    // A refusal by the page's policy is told by an event that may come just
    // after the error: the frame stays for that moment.
    script.onerror = () => setTimeout(() => finish({ failed: "NETWORK" }), 0);
    // A script that ran without calling back is no JSONP reply.
    script.onload = () => setTimeout(() => finish({ failed: "BAD_REPLY", check: true }), 0);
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

// ---- the mock transport -------------------------------------------------------------

/** The fictitious card that a mock's "CARD" step gives (a made-up person). */
export const MOCK_CARD = Object.freeze({
  code: "0", retcode: "0x90", retmsg: "读卡成功", errmsg: "",
  name: "林样例", sex: "女", nation: "汉", born: "19900307", address: "示例省样板市演示区虚构路88号",
  cardno: "990101199003070023", userlifeb: "20200315", userlifee: "20400315", police: "样板市公安局演示分局",
  CardType: "", EngName: "", CertVol: "", PassID: "", IssuesTimes: "", FpDescribe: "", FpData: "",
  FpFingerName1: "", FpQuality1: "", FpRegResult1: "", FpFeature1: "",
  FpFingerName2: "", FpQuality2: "", FpRegResult2: "", FpFeature2: "",
  photobase64: "", frontImg: "", backImg: "",
});

const CLIENT_FAILURES = ["NETWORK", "PERMISSION_DENIED", "ORIGIN_REFUSED", "NOT_THIS_SERVICE", "BLOCKED_BY_PAGE_POLICY", "TIMEOUT", "BAD_REPLY"];

/* A reply code by its name (NO_CARD gives "-2"). */
function replyCodeOf(name) {
  for (const code of Object.keys(REPLY_CODES)) if (REPLY_CODES[code] === name) return code;
  return "";
}

function resultRecord(code, retmsg) {
  return { code, retcode: "", retmsg: retmsg || "", errmsg: "" };
}

/*
 * A mock's script as steps of { delayMs, kind, card, error, reply }; null
 * when a step cannot be understood.
 */
function mockSteps(script) {
  if (!Array.isArray(script)) return null;
  const steps = [];
  for (const raw of script) {
    const step = typeof raw === "string" ? { [raw === "CARD" || raw === "REMOVED" ? raw.toLowerCase() : "error"]: raw === "CARD" || raw === "REMOVED" ? true : raw } : raw;
    if (!step || typeof step !== "object") return null;
    const delayMs = step.delayMs === undefined ? 0 : step.delayMs;
    if (typeof delayMs !== "number" || !(delayMs >= 0)) return null;
    if (step.card) {
      steps.push({ delayMs, kind: "card", card: Object.assign({}, MOCK_CARD, step.card === true ? {} : step.card) });
    } else if (step.removed) {
      steps.push({ delayMs, kind: "removed" });
    } else if (typeof step.error === "string" && (replyCodeOf(step.error) || CLIENT_FAILURES.includes(step.error))) {
      steps.push({ delayMs, kind: "error", error: step.error });
    } else if (step.reply && typeof step.reply === "object") {
      steps.push({ delayMs, kind: "reply", reply: Object.assign({}, step.reply) });
    } else {
      return null;
    }
  }
  return steps;
}

/*
 * The mock transport: each request takes the next step of the script, after
 * its delayMs, and answers as the service would. A card read answers a card
 * step with the card, a removal step (the card was taken off) with NO_CARD;
 * a removal wait answers a removal step with the card gone and a card step
 * with the card still lying there; an error step gives its error to any
 * request. /api/Status never takes a step. With the script played out, a
 * request waits for its whole waitTime (the reader stays empty) and answers
 * NO_CARD (or, for a removal wait, that the card stays). `played` counts the
 * steps taken.
 */
function mockTransport(steps) {
  const state = { next: 0 };
  return {
    state,
    async request(path, waitSeconds, signal) {
      if (path === "/api/Status") return { code: "0", retcode: "", retmsg: "", errmsg: "", serverVersion: "mock", toolVersion: "mock", busy: "0", simulator: "1" };
      const removal = path === "/api/WaitRemoved";
      const step = state.next < steps.length ? steps[state.next++] : null;
      try {
        await sleep(step ? step.delayMs : waitSeconds * 1000, signal);
      } catch (e) {
        throw { failed: abortCode(signal), cause: signal.reason };
      }
      if (!step) return removal ? resultRecord("-3", "身份证已读取，请重新放卡") : resultRecord("-2", "未检测到身份证，请放卡");
      if (step.kind === "error") {
        if (CLIENT_FAILURES.includes(step.error)) throw { failed: step.error };
        return resultRecord(replyCodeOf(step.error));
      }
      if (step.kind === "reply") return step.reply;
      if (removal) return step.kind === "removed" ? resultRecord("0", "身份证已移开") : resultRecord("-3", "身份证已读取，请重新放卡");
      if (path === "/api/GetSAMID") return step.kind === "card" ? resultRecord("0", "99.01-20240101-0000012345-0123456789") : resultRecord("-2");
      return step.kind === "card" ? Object.assign({}, step.card) : resultRecord("-2", "未检测到身份证，请放卡");
    },
  };
}

function isRecord(value) {
  return !!value && typeof value === "object" && typeof value.code === "string";
}

// ---- one watcher per browser ------------------------------------------------------

/*
 * The watches and manual calls of this page, by service address: a manual
 * call pauses the page's watch (its waiting read is ended, so the reader is
 * free) and the watch goes on after the call.
 */
const pagePauses = new Map();

function pauseState(base) {
  let p = pagePauses.get(base);
  if (!p) {
    p = { count: 0, watchers: new Set(), waiters: [] };
    pagePauses.set(base, p);
  }
  return p;
}

/** Resolves when no manual call of this page holds the address, or when signal aborts. */
function untilUnpaused(base, signal) {
  const p = pauseState(base);
  if (p.count === 0 || (signal && signal.aborted)) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      if (signal) signal.removeEventListener("abort", done);
      resolve();
    };
    p.waiters.push(done);
    if (signal) signal.addEventListener("abort", done, { once: true });
  });
}

/** Runs a manual call with the page's watches of that address paused. */
async function pausingWatches(base, run) {
  const p = pauseState(base);
  p.count += 1;
  try {
    const ending = [];
    for (const w of p.watchers) ending.push(w.interrupt());
    await Promise.all(ending);
    return await run();
  } finally {
    p.count -= 1;
    if (p.count === 0) for (const done of p.waiters.splice(0)) done();
  }
}

function pageVisible() {
  const doc = globalThis.document;
  return !doc || doc.visibilityState !== "hidden";
}

/** Resolves when the page is visible, or when signal aborts. */
function untilVisible(signal) {
  const doc = globalThis.document;
  if (pageVisible() || signal.aborted) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      doc.removeEventListener("visibilitychange", check);
      signal.removeEventListener("abort", done);
      resolve();
    };
    const check = () => {
      if (pageVisible()) done();
    };
    doc.addEventListener("visibilitychange", check);
    signal.addEventListener("abort", done, { once: true });
  });
}

function webLocks() {
  const nav = typeof navigator !== "undefined" ? navigator : null;
  return nav && nav.locks && typeof nav.locks.request === "function" ? nav.locks : null;
}

// ---- the reader -------------------------------------------------------------------

/**
 * A reader bound to one service. Options: `baseUrl` ("http://127.0.0.1:8899")
 * or `port` (default 8899) and `host` (default 127.0.0.1); `transport` "fetch" (default),
 * "jsonp" or "mock" (with `script`); `language` "zh" or "en" (default: the browser's);
 * `busyRetryMs` (10000), `timeoutMargin` (15000), `onRetry`. Throws a BAD_OPTION error,
 * naming the option and its value, for options that cannot work (a port
 * outside 1 to 65535, an unknown transport).
 */
export function createReader(options) {
  options = options || {};
  const language = pickLanguage(options.language);
  if (language === null) throw badOption("en", "language", options.language);
  const transport = options.transport === undefined ? "fetch" : options.transport;
  const base = transport === "mock" && !given(options.baseUrl) && !given(options.port) ? "mock:" : serviceUrl(options);
  const margin = nonNegative(options.timeoutMargin, DEFAULT_TIMEOUT_MARGIN_MS);
  const defaultBusyRetry = nonNegative(options.busyRetryMs, DEFAULT_BUSY_RETRY_MS);
  if (Array.isArray(base)) throw badOption(language, base[0], base[1]);
  if (transport !== "fetch" && transport !== "jsonp" && transport !== "mock") throw badOption(language, "transport", transport);
  if (transport === "jsonp" && !globalThis.document) throw badOption(language, "transport", transport);
  if (Number.isNaN(margin)) throw badOption(language, "timeoutMargin", options.timeoutMargin);
  if (Number.isNaN(defaultBusyRetry)) throw badOption(language, "busyRetryMs", options.busyRetryMs);
  if (options.onRetry !== undefined && typeof options.onRetry !== "function") throw badOption(language, "onRetry", options.onRetry);
  const steps = transport === "mock" ? mockSteps(options.script === undefined ? [] : options.script) : null;
  if (transport === "mock" && !steps) throw badOption(language, "script", options.script);
  if (transport !== "mock" && options.script !== undefined) throw badOption(language, "script", options.script);
  const mock = steps ? mockTransport(steps) : null;
  watchViolations();

  const fail = (code, extra) => new CorvelleReaderError(code, Object.assign({ language }, extra));

  // One request and its reply record; failures become CorvelleReaderErrors.
  async function requestOnce(path, params, waitSeconds, signal) {
    const url = base + path + (Object.keys(params).length ? "?" + queryString(params) : "");
    const timeoutMs = waitSeconds * 1000 + margin;
    const since = Date.now();
    let record;
    try {
      record = mock ? await mock.request(path, waitSeconds, signal)
        : transport === "jsonp" ? await viaJsonp(url, timeoutMs, signal) : await viaFetch(url, timeoutMs, signal);
    } catch (e) {
      if (!e || !e.failed) throw e;
      let found = { code: e.failed };
      if (!mock && e.failed === "NETWORK") found = await diagnose(base, since);
      else if (!mock && e.check && (await whoAnswers(base)) === "other") found = { code: "NOT_THIS_SERVICE" };
      throw fail(found.code, { directive: found.directive, cause: e.cause !== undefined ? e.cause : signal && signal.aborted ? signal.reason : undefined });
    }
    if (!isRecord(record)) {
      if (!mock && (await whoAnswers(base)) === "other") throw fail("NOT_THIS_SERVICE");
      throw fail("BAD_REPLY");
    }
    return record;
  }

  // A request again after each busy reply (the tool did not run then), with
  // a jittered back-off, until busyRetryMs has passed; never after any other
  // outcome.
  async function call(path, params, waitSeconds, callOptions) {
    const signal = callOptions.signal;
    const busyRetry = nonNegative(callOptions.busyRetryMs, defaultBusyRetry);
    if (Number.isNaN(busyRetry)) throw badOption(language, "busyRetryMs", callOptions.busyRetryMs);
    const onRetry = callOptions.onRetry || options.onRetry;
    const deadline = Date.now() + busyRetry;
    for (let attempt = 1; ; attempt++) {
      if (signal && signal.aborted) throw fail(abortCode(signal), { cause: signal.reason });
      const record = await requestOnce(path, params, waitSeconds, signal);
      if (record.code === "0") return record;
      if (record.code === "-6") {
        const cap = Math.min(BUSY_BACKOFF_MAX_MS, BUSY_BACKOFF_FIRST_MS * 2 ** (attempt - 1));
        const delay = Math.round(cap / 2 + (Math.random() * cap) / 2);
        if (Date.now() + delay <= deadline) {
          if (typeof onRetry === "function") callHandler(onRetry, { attempt, delayMs: delay, reply: record });
          try {
            await sleep(delay, signal);
          } catch (e) {
            throw fail(abortCode(signal), { cause: e });
          }
          continue;
        }
      }
      throw fail(errorCodeFor(record.code), { reply: record });
    }
  }

  // The wait in seconds and the query for a card read or a removal wait, or
  // [option, value] naming what cannot work.
  function cardParams(o) {
    const params = {};
    let wait = 0;
    if (o.noPhoto) params.NoPhoto = "1";
    if (o.readOnce) params.readOnce = "1";
    if (o.waitTime !== undefined && o.waitTime !== null && o.waitTime !== 0) {
      wait = o.waitTime;
      if (!Number.isInteger(wait) || wait < 1 || wait > 600) return ["waitTime", o.waitTime];
      params.waitTime = String(wait);
    }
    return { params, wait };
  }

  // A manual call pauses this page's watch of the same service.
  const manual = (run) => (mock ? run() : pausingWatches(base, run));

  /** Reads the card on the reader: noPhoto, readOnce, waitTime (1 to 600 s), signal, busyRetryMs, onRetry. */
  async function readCard(o) {
    o = o || {};
    const p = cardParams(o);
    if (Array.isArray(p)) throw badOption(language, p[0], p[1]);
    return new Card(await manual(() => call("/api/ReadMsg", p.params, p.wait, o)));
  }

  /** Reads the reader's SAM id; the record's retmsg holds it. */
  function getSamId(o) {
    return manual(() => call("/api/GetSAMID", {}, 0, o || {}));
  }

  /**
   * Waits up to waitTime seconds (1 to 600; default 1) for the card to be
   * taken off the reader. Resolves once it is gone; rejects with
   * CARD_ALREADY_READ when it still lies there at the end, NO_CARD when no
   * card lay there.
   */
  function waitRemoved(o) {
    o = o || {};
    const p = cardParams({ waitTime: o.waitTime });
    if (Array.isArray(p)) throw badOption(language, p[0], p[1]);
    return manual(() => call("/api/WaitRemoved", p.params, p.wait || 1, o));
  }

  /** The service's state: serverVersion, toolVersion, busy ("1"/"0"), simulator ("1"/"0"). Never touches the reader. */
  function status(o) {
    return call("/api/Status", {}, 0, Object.assign({}, o, { busyRetryMs: 0 }));
  }

  /*
   * Reports each card placed on the reader once, and its removal: waiting
   * reads with readOnce, one after another, and after each card a wait for
   * it to be taken off. Only one page of the browser watches a service at a
   * time (a Web Lock named for its address), and only while it is visible;
   * another page's watch waits (onWaiting) and takes over when the first
   * stops, closes or hides. A manual read of this page pauses the watch.
   * A busy reader (a page of another browser, another program) is asked
   * again after a growing, jittered pause; other failures go to onError and
   * are tried again after a growing pause. Resolves when the signal aborts;
   * rejects only on options that cannot work.
   */
  async function watch(o) {
    o = o || {};
    const signal = o.signal;
    const wait = o.waitTime === undefined ? WATCH_WAIT_S : o.waitTime;
    const p = cardParams({ noPhoto: o.noPhoto, readOnce: true, waitTime: wait });
    if (Array.isArray(p) || wait === 0) throw badOption(language, "waitTime", o.waitTime);
    if (typeof o.onCard !== "function") throw badOption(language, "onCard", o.onCard);
    for (const name of ["onError", "onRemoved", "onWaiting", "onWatching"]) {
      if (o[name] !== undefined && typeof o[name] !== "function") throw badOption(language, name, o[name]);
    }
    if (signal && signal.aborted) return;
    const stopped = signal || new AbortController().signal;
    const pauses = mock ? null : pauseState(base);
    const locks = mock ? null : webLocks();
    let removalKnown = true; // an older service has no removal route

    // One watching turn: from the lock (when there is one) until the signal
    // aborts, the page hides or the turn's own signal ends.
    async function turn(turnSignal) {
      if (o.onWatching) callHandler(o.onWatching);
      let busyStreak = 0;
      let errorStreak = 0;
      // The page that watched before may still be ending its run when the
      // lock comes here: the first read asks again for a moment.
      let takingOver = !mock;
      let current = null; // the running request's controller, for a manual call
      const watcher = {
        interrupt() {
          if (current) current.abort();
          return current ? current.done : Promise.resolve();
        },
      };
      if (pauses) pauses.watchers.add(watcher);
      try {
        while (!turnSignal.aborted) {
          if (pauses) await untilUnpaused(base, turnSignal);
          if (turnSignal.aborted) break;
          const ctl = new AbortController();
          const onTurnEnd = () => ctl.abort();
          turnSignal.addEventListener("abort", onTurnEnd, { once: true });
          let release;
          current = ctl;
          ctl.done = new Promise((r) => (release = r));
          const started = Date.now();
          let pause = 0;
          try {
            const retry = takingOver ? TAKE_OVER_BUSY_RETRY_MS : 0;
            takingOver = false;
            const card = new Card(await call("/api/ReadMsg", p.params, p.wait, { signal: ctl.signal, busyRetryMs: retry }));
            busyStreak = errorStreak = 0;
            callHandler(o.onCard, card);
            // Then wait for the card to go, however long it stays.
            while (removalKnown && !ctl.signal.aborted) {
              const waitStarted = Date.now();
              try {
                await call("/api/WaitRemoved", { waitTime: String(p.wait) }, p.wait, { signal: ctl.signal, busyRetryMs: 0 });
                if (o.onRemoved) callHandler(o.onRemoved, card);
                break;
              } catch (err) {
                if (!(err instanceof CorvelleReaderError)) throw err;
                if (err.code === "CARD_ALREADY_READ") {
                  // Still there: wait again, never faster than a read would.
                  const early = WATCH_MIN_SPACING_MS - (Date.now() - waitStarted);
                  if (early > 0) await sleep(early, ctl.signal).catch(() => {});
                  continue;
                }
                if (err.code === "NO_CARD") {
                  if (o.onRemoved) callHandler(o.onRemoved, card);
                  break;
                }
                if (err.code === "BAD_REPLY") removalKnown = false;
                else throw err;
              }
            }
          } catch (err) {
            if (!(err instanceof CorvelleReaderError)) throw err;
            if (err.code === "ABORTED" || ctl.signal.aborted) {
              // ended by the watch's signal, the page hiding, or a manual call
            } else if (err.code === "NO_CARD" || err.code === "CARD_ALREADY_READ") {
              busyStreak = errorStreak = 0;
              pause = WATCH_MIN_SPACING_MS - (Date.now() - started);
            } else if (err.code === "BUSY") {
              busyStreak += 1;
              const cap = Math.min(WATCH_BUSY_MAX_MS, WATCH_BUSY_FIRST_MS * 2 ** (busyStreak - 1));
              pause = cap / 2 + (Math.random() * cap) / 2;
              if (o.onError) callHandler(o.onError, err);
            } else {
              errorStreak += 1;
              pause = Math.min(WATCH_ERROR_MAX_MS, WATCH_ERROR_FIRST_MS * 2 ** (errorStreak - 1));
              if (o.onError) callHandler(o.onError, err);
            }
          } finally {
            turnSignal.removeEventListener("abort", onTurnEnd);
            current = null;
            release();
          }
          if (pause > 0) {
            try {
              await sleep(Math.round(pause), turnSignal);
            } catch (e) {
              break;
            }
          }
        }
      } finally {
        if (pauses) pauses.watchers.delete(watcher);
      }
    }

    while (!stopped.aborted) {
      await untilVisible(stopped);
      if (stopped.aborted) break;
      // The turn ends when the watch stops or the page hides.
      const turnCtl = new AbortController();
      const end = () => turnCtl.abort();
      const onVisibility = () => {
        if (!pageVisible()) end();
      };
      stopped.addEventListener("abort", end, { once: true });
      const doc = globalThis.document;
      if (doc) doc.addEventListener("visibilitychange", onVisibility);
      try {
        if (!locks) {
          await turn(turnCtl.signal);
        } else {
          const name = "corvelle-reader " + base;
          const got = await locks.request(name, { ifAvailable: true }, async (lock) => {
            if (!lock) return false;
            await turn(turnCtl.signal);
            return true;
          });
          if (!got && !turnCtl.signal.aborted) {
            if (o.onWaiting) callHandler(o.onWaiting);
            try {
              await locks.request(name, { signal: turnCtl.signal }, () => turn(turnCtl.signal));
            } catch (e) {
              if (!turnCtl.signal.aborted) throw e;
            }
          }
        }
      } finally {
        stopped.removeEventListener("abort", end);
        if (doc) doc.removeEventListener("visibilitychange", onVisibility);
      }
    }
  }

  const reader = { baseUrl: base, transport, language, readCard, getSamId, waitRemoved, status, watch };
  if (mock) Object.defineProperty(reader, "played", { get: () => mock.state.next, enumerable: true });
  return Object.freeze(reader);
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
