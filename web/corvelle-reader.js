/* corvelle-reader 1.0.0: generated from corvelle-reader.mjs by build-classic.mjs (esbuild); do not edit. */
(() => {
  var __defProp = Object.defineProperty;
  var __export = (target, all) => {
    for (var name in all)
      __defProp(target, name, { get: all[name], enumerable: true });
  };

  // corvelle-reader.mjs
  var corvelle_reader_exports = {};
  __export(corvelle_reader_exports, {
    Card: () => Card,
    CorvelleReaderError: () => CorvelleReaderError,
    DEFAULT_PORT: () => DEFAULT_PORT,
    ERROR_CODES: () => ERROR_CODES,
    VERSION: () => VERSION,
    createReader: () => createReader,
    errorCodeFor: () => errorCodeFor,
    getSamId: () => getSamId,
    imageBlob: () => imageBlob,
    imageDataUrl: () => imageDataUrl,
    isoDate: () => isoDate,
    messageFor: () => messageFor,
    readCard: () => readCard,
    status: () => status
  });
  var VERSION = "1.0.0";
  var DEFAULT_PORT = 8899;
  var DEFAULT_TIMEOUT_MARGIN_MS = 15e3;
  var DEFAULT_BUSY_RETRY_MS = 1e4;
  var BUSY_BACKOFF_FIRST_MS = 150;
  var BUSY_BACKOFF_MAX_MS = 2e3;
  var PROBE_TIMEOUT_MS = 3e3;
  var WATCH_WAIT_S = 30;
  var WATCH_MIN_SPACING_MS = 1e3;
  var WATCH_BUSY_FIRST_MS = 500;
  var WATCH_BUSY_MAX_MS = 8e3;
  var WATCH_ERROR_FIRST_MS = 1e3;
  var WATCH_ERROR_MAX_MS = 3e4;
  var REPLY_CODES = {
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
    "-20": "READER_CONFIG_ERROR"
  };
  var ERRORS = {
    TOOL_FAILED: [
      false,
      "The card reader program on this computer failed. Ask an administrator to check the card reader service.",
      "\u672C\u673A\u8BFB\u5361\u7A0B\u5E8F\u8FD0\u884C\u51FA\u9519\uFF0C\u8BF7\u8054\u7CFB\u7BA1\u7406\u5458\u68C0\u67E5\u8BFB\u5361\u670D\u52A1\u3002"
    ],
    NO_CARD: [
      true,
      "No card on the reader. Put the card on the reader and try again.",
      "\u8BFB\u5361\u5668\u4E0A\u6CA1\u6709\u8BC1\u4EF6\uFF0C\u8BF7\u653E\u597D\u8BC1\u4EF6\u540E\u91CD\u8BD5\u3002"
    ],
    CARD_ALREADY_READ: [
      true,
      "This card was read already. Take it off the reader, put it back and try again.",
      "\u8BE5\u8BC1\u4EF6\u5DF2\u8BFB\u53D6\uFF0C\u8BF7\u62FF\u5F00\u540E\u91CD\u65B0\u653E\u5230\u8BFB\u5361\u5668\u4E0A\u518D\u8BD5\u3002"
    ],
    NO_READER: [
      true,
      "No card reader found. Connect the card reader and try again.",
      "\u672A\u627E\u5230\u8BFB\u5361\u5668\uFF0C\u8BF7\u8FDE\u63A5\u8BFB\u5361\u5668\u540E\u91CD\u8BD5\u3002"
    ],
    READER_UNSUPPORTED: [
      false,
      "This card reader model is not supported. Ask an administrator.",
      "\u4E0D\u652F\u6301\u8BE5\u578B\u53F7\u7684\u8BFB\u5361\u5668\uFF0C\u8BF7\u8054\u7CFB\u7BA1\u7406\u5458\u3002"
    ],
    BUSY: [
      true,
      "The card reader is busy with another request. Try again in a moment.",
      "\u8BFB\u5361\u5668\u6B63\u5FD9\uFF0C\u8BF7\u7A0D\u540E\u91CD\u8BD5\u3002"
    ],
    READER_ACCESS_DENIED: [
      false,
      "The card reader service may not use the card reader. Ask an administrator to set up its access rights.",
      "\u8BFB\u5361\u670D\u52A1\u65E0\u6743\u4F7F\u7528\u8BFB\u5361\u5668\uFF0C\u8BF7\u8054\u7CFB\u7BA1\u7406\u5458\u8BBE\u7F6E\u8BBF\u95EE\u6743\u9650\u3002"
    ],
    USB_FAILED: [
      false,
      "USB does not work on this computer. Ask an administrator.",
      "\u672C\u673AUSB\u65E0\u6CD5\u4F7F\u7528\uFF0C\u8BF7\u8054\u7CFB\u7BA1\u7406\u5458\u3002"
    ],
    READ_FAILED: [
      true,
      "The card could not be read. Put it on the reader again, keep it still and try again.",
      "\u8BFB\u5361\u5931\u8D25\uFF0C\u8BF7\u91CD\u65B0\u653E\u5361\u5E76\u4FDD\u6301\u4E0D\u52A8\u540E\u91CD\u8BD5\u3002"
    ],
    CARD_UNSUPPORTED: [
      false,
      "This card cannot be read. Use an identity card or a residence permit.",
      "\u65E0\u6CD5\u8BFB\u53D6\u8BE5\u5361\u7247\uFF0C\u8BF7\u4F7F\u7528\u8EAB\u4EFD\u8BC1\u6216\u5C45\u4F4F\u8BC1\u3002"
    ],
    COMMUNICATION_ERROR: [
      true,
      "The card reader did not understand the request. Try again; if it keeps happening, check the reader's cable.",
      "\u8BFB\u5361\u5668\u901A\u4FE1\u51FA\u9519\uFF0C\u8BF7\u91CD\u8BD5\uFF1B\u5982\u53CD\u590D\u51FA\u73B0\uFF0C\u8BF7\u68C0\u67E5\u8BFB\u5361\u5668\u8FDE\u7EBF\u3002"
    ],
    READER_ERROR: [
      true,
      "The card reader reported an error. Try again; if it keeps happening, ask an administrator.",
      "\u8BFB\u5361\u5668\u62A5\u544A\u9519\u8BEF\uFF0C\u8BF7\u91CD\u8BD5\uFF1B\u5982\u53CD\u590D\u51FA\u73B0\uFF0C\u8BF7\u8054\u7CFB\u7BA1\u7406\u5458\u3002"
    ],
    AUTHENTICATION_FAILED: [
      true,
      "The card could not be verified. Put it on the reader again and try again.",
      "\u8BC1\u4EF6\u8BA4\u8BC1\u5931\u8D25\uFF0C\u8BF7\u91CD\u65B0\u653E\u5361\u540E\u91CD\u8BD5\u3002"
    ],
    SAM_SELF_TEST_FAILED: [
      false,
      "The card reader's security module failed its self-test. The reader needs service.",
      "\u8BFB\u5361\u5668\u5B89\u5168\u6A21\u5757\u81EA\u68C0\u5931\u8D25\uFF0C\u8BFB\u5361\u5668\u9700\u8981\u7EF4\u4FEE\u3002"
    ],
    SAM_NOT_AUTHORIZED: [
      false,
      "The card reader's security module is not authorised. The reader needs service.",
      "\u8BFB\u5361\u5668\u5B89\u5168\u6A21\u5757\u672A\u6388\u6743\uFF0C\u8BFB\u5361\u5668\u9700\u8981\u7EF4\u4FEE\u3002"
    ],
    NO_INFORMATION: [
      true,
      "The card reader had no answer to give. Try again; if it keeps happening, ask an administrator.",
      "\u8BFB\u5361\u5668\u65E0\u6B64\u4FE1\u606F\uFF0C\u8BF7\u91CD\u8BD5\uFF1B\u5982\u53CD\u590D\u51FA\u73B0\uFF0C\u8BF7\u8054\u7CFB\u7BA1\u7406\u5458\u3002"
    ],
    READER_NO_REPLY: [
      true,
      "The card reader does not answer. Check that it is connected and try again.",
      "\u8BFB\u5361\u5668\u65E0\u5E94\u7B54\uFF0C\u8BF7\u68C0\u67E5\u8FDE\u63A5\u540E\u91CD\u8BD5\u3002"
    ],
    READER_BAD_REPLY: [
      true,
      "The card reader's answer was garbled. Try again; if it keeps happening, check the reader's cable.",
      "\u8BFB\u5361\u5668\u5E94\u7B54\u6709\u8BEF\uFF0C\u8BF7\u91CD\u8BD5\uFF1B\u5982\u53CD\u590D\u51FA\u73B0\uFF0C\u8BF7\u68C0\u67E5\u8BFB\u5361\u5668\u8FDE\u7EBF\u3002"
    ],
    READER_IN_USE: [
      true,
      "Another program is using the card reader. Try again later.",
      "\u8BFB\u5361\u5668\u88AB\u5176\u4ED6\u7A0B\u5E8F\u5360\u7528\uFF0C\u8BF7\u7A0D\u540E\u91CD\u8BD5\u3002"
    ],
    READER_CONFIG_ERROR: [
      false,
      "The card reader's settings are wrong. Ask an administrator.",
      "\u8BFB\u5361\u5668\u8BBE\u7F6E\u6709\u8BEF\uFF0C\u8BF7\u8054\u7CFB\u7BA1\u7406\u5458\u3002"
    ],
    UNKNOWN: [
      false,
      "The card reader reported an unknown problem. Ask an administrator.",
      "\u8BFB\u5361\u5668\u62A5\u544A\u4E86\u672A\u77E5\u95EE\u9898\uFF0C\u8BF7\u8054\u7CFB\u7BA1\u7406\u5458\u3002"
    ],
    NETWORK: [
      true,
      "The card reader service on this computer does not answer. Check that it is running and that this page uses the right port.",
      "\u65E0\u6CD5\u8FDE\u63A5\u672C\u673A\u7684\u8BFB\u5361\u670D\u52A1\uFF0C\u8BF7\u786E\u8BA4\u8BFB\u5361\u670D\u52A1\u6B63\u5728\u8FD0\u884C\uFF0C\u4E14\u672C\u9875\u9762\u4F7F\u7528\u7684\u7AEF\u53E3\u6B63\u786E\u3002"
    ],
    PERMISSION_DENIED: [
      false,
      "The browser does not let this page use devices on this computer. Allow \u201Clocal network access\u201D for this site in the browser's site settings, then try again.",
      "\u6D4F\u89C8\u5668\u4E0D\u5141\u8BB8\u672C\u9875\u9762\u8BBF\u95EE\u672C\u673A\u8BBE\u5907\u3002\u8BF7\u5728\u6D4F\u89C8\u5668\u7684\u7F51\u7AD9\u8BBE\u7F6E\u4E2D\u4E3A\u672C\u7F51\u7AD9\u5141\u8BB8\u201C\u672C\u5730\u7F51\u7EDC\u8BBF\u95EE\u201D\uFF0C\u7136\u540E\u91CD\u8BD5\u3002"
    ],
    ORIGIN_REFUSED: [
      false,
      "The card reader service on this computer does not accept requests from this page. Ask an administrator to allow this site.",
      "\u672C\u673A\u8BFB\u5361\u670D\u52A1\u4E0D\u63A5\u53D7\u6765\u81EA\u672C\u9875\u9762\u7684\u8BF7\u6C42\uFF0C\u8BF7\u8054\u7CFB\u7BA1\u7406\u5458\u5141\u8BB8\u672C\u7F51\u7AD9\u8BBF\u95EE\u3002"
    ],
    TIMEOUT: [
      true,
      "The card reader service did not answer in time. Try again.",
      "\u8BFB\u5361\u670D\u52A1\u672A\u53CA\u65F6\u5E94\u7B54\uFF0C\u8BF7\u91CD\u8BD5\u3002"
    ],
    ABORTED: [
      false,
      "Cancelled.",
      "\u5DF2\u53D6\u6D88\u3002"
    ],
    BAD_REPLY: [
      false,
      "The answer from the card reader service was not understood. Ask an administrator to check the service.",
      "\u65E0\u6CD5\u8BC6\u522B\u8BFB\u5361\u670D\u52A1\u7684\u5E94\u7B54\uFF0C\u8BF7\u8054\u7CFB\u7BA1\u7406\u5458\u68C0\u67E5\u8BFB\u5361\u670D\u52A1\u3002"
    ],
    BAD_OPTION: [
      false,
      "The page asked for something the card reader service does not support. Ask the page's developer.",
      "\u9875\u9762\u7684\u8BF7\u6C42\u8BBE\u7F6E\u6709\u8BEF\uFF0C\u8BF7\u8054\u7CFB\u9875\u9762\u5F00\u53D1\u4EBA\u5458\u3002"
    ]
  };
  var ERROR_CODES = Object.freeze(Object.keys(ERRORS));
  function browserLanguage() {
    const nav = typeof navigator !== "undefined" ? navigator : null;
    const list = nav ? nav.languages && nav.languages.length ? nav.languages : [nav.language] : [];
    return /^zh\b/i.test(String(list[0] || "")) ? "zh" : "en";
  }
  function pickLanguage(language) {
    if (language === void 0 || language === null || language === "") return browserLanguage();
    if (language === "zh" || language === "en") return language;
    return null;
  }
  function messageFor(code, language) {
    const entry = Object.prototype.hasOwnProperty.call(ERRORS, code) ? ERRORS[code] : ERRORS.UNKNOWN;
    return (pickLanguage(language) || "en") === "zh" ? entry[2] : entry[1];
  }
  function errorCodeFor(replyCode) {
    return Object.prototype.hasOwnProperty.call(REPLY_CODES, replyCode) ? REPLY_CODES[replyCode] : "UNKNOWN";
  }
  var BRAND = Symbol.for("corvelle-reader.error");
  var CorvelleReaderError = class extends Error {
    constructor(code, info) {
      info = info || {};
      const language = pickLanguage(info.language) || "en";
      super(messageFor(code, language), info.cause !== void 0 ? { cause: info.cause } : void 0);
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
  };
  function isoDate(text) {
    const m = /^(\d{4})(\d{2})(\d{2})$/.exec(String(text || ""));
    return m ? m[1] + "-" + m[2] + "-" + m[3] : String(text || "");
  }
  function imageType(base64) {
    if (base64.startsWith("/9j/")) return "image/jpeg";
    if (base64.startsWith("iVBORw0KGgo")) return "image/png";
    if (base64.startsWith("R0lGOD")) return "image/gif";
    return "image/bmp";
  }
  function imageBlob(base64) {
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
  function imageDataUrl(base64) {
    return base64 ? "data:" + imageType(base64) + ";base64," + base64 : "";
  }
  var IMAGE_MEMBERS = { photo: "photobase64", front: "frontImg", back: "backImg" };
  var Card = class {
    constructor(record) {
      Object.assign(this, record);
      this.bornDate = isoDate(record.born);
      this.validFrom = isoDate(record.userlifeb);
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
  };
  function badOption(language) {
    return new CorvelleReaderError("BAD_OPTION", { language });
  }
  function validPort(port) {
    const n = typeof port === "string" && /^\d{1,5}$/.test(port) ? Number(port) : port;
    return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
  }
  function serviceUrl(options) {
    if (options.baseUrl !== void 0 && options.baseUrl !== null && options.baseUrl !== "") {
      let url;
      try {
        url = new URL(String(options.baseUrl));
      } catch (e) {
        return null;
      }
      if (url.protocol !== "http:" && url.protocol !== "https:" || url.search || url.hash || url.username) return null;
      return url.href.replace(/\/+$/, "");
    }
    const port = options.port === void 0 || options.port === null || options.port === "" ? DEFAULT_PORT : validPort(options.port);
    let host = options.host === void 0 || options.host === null || options.host === "" ? "127.0.0.1" : String(options.host);
    if (host.indexOf(":") >= 0 && host.charAt(0) !== "[") host = "[" + host + "]";
    if (port === null || !/^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)$/.test(host)) return null;
    return "http://" + host + ":" + port;
  }
  function nonNegative(value, fallback) {
    if (value === void 0 || value === null) return fallback;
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
  function isLoopbackHost(hostname) {
    return hostname === "localhost" || hostname === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(hostname);
  }
  async function localNetworkPermission(base) {
    const perms = typeof navigator !== "undefined" && navigator.permissions;
    if (!perms || typeof perms.query !== "function") return "";
    const names = isLoopbackHost(new URL(base).hostname) ? ["loopback-network", "local-network-access"] : ["local-network", "local-network-access"];
    for (const name of names) {
      try {
        return (await perms.query({ name })).state;
      } catch (e) {
      }
    }
    return "";
  }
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
  function pageOnLoopback() {
    const loc = globalThis.location;
    return !loc || loc.protocol === "file:" || !loc.hostname || isLoopbackHost(loc.hostname);
  }
  async function diagnose(base) {
    const state = await localNetworkPermission(base);
    if (state === "denied") return "PERMISSION_DENIED";
    if (state === "prompt" && isLoopbackHost(new URL(base).hostname) && !pageOnLoopback()) return "PERMISSION_DENIED";
    return await answersWithoutCors(base) ? "ORIGIN_REFUSED" : "NETWORK";
  }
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
  var jsonpSerial = 0;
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
      win[name] = (record) => finish(null, record && typeof record === "object" ? Object.assign({}, record) : record);
      const script = fdoc.createElement("script");
      script.onerror = () => finish({ failed: "NETWORK" });
      script.onload = () => setTimeout(() => finish({ failed: "BAD_REPLY" }), 0);
      if (signal) signal.addEventListener("abort", onAbort, { once: true });
      script.charset = "utf-8";
      script.crossOrigin = "anonymous";
      script.src = url + (url.indexOf("?") >= 0 ? "&" : "?") + "callback=" + name;
      (fdoc.head || fdoc.documentElement).appendChild(script);
    });
  }
  function isRecord(value) {
    return !!value && typeof value === "object" && typeof value.code === "string";
  }
  function createReader(options) {
    options = options || {};
    const language = pickLanguage(options.language);
    if (language === null) throw badOption("en");
    const base = serviceUrl(options);
    const transport = options.transport === void 0 ? "fetch" : options.transport;
    const margin = nonNegative(options.timeoutMargin, DEFAULT_TIMEOUT_MARGIN_MS);
    const defaultBusyRetry = nonNegative(options.busyRetryMs, DEFAULT_BUSY_RETRY_MS);
    if (base === null || transport !== "fetch" && transport !== "jsonp" || Number.isNaN(margin) || Number.isNaN(defaultBusyRetry) || transport === "jsonp" && !globalThis.document || options.onRetry !== void 0 && typeof options.onRetry !== "function") {
      throw badOption(language);
    }
    const fail = (code, extra) => new CorvelleReaderError(code, Object.assign({ language }, extra));
    async function requestOnce(path, params, waitSeconds, signal) {
      const url = base + path + (Object.keys(params).length ? "?" + queryString(params) : "");
      const timeoutMs = waitSeconds * 1e3 + margin;
      let record;
      try {
        record = transport === "jsonp" ? await viaJsonp(url, timeoutMs, signal) : await viaFetch(url, timeoutMs, signal);
      } catch (e) {
        if (!e || !e.failed) throw e;
        const code = e.failed === "NETWORK" ? await diagnose(base) : e.failed;
        throw fail(code, { cause: e.cause !== void 0 ? e.cause : signal && signal.aborted ? signal.reason : void 0 });
      }
      if (!isRecord(record)) throw fail("BAD_REPLY");
      return record;
    }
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
          const delay = Math.round(cap / 2 + Math.random() * cap / 2);
          if (Date.now() + delay <= deadline) {
            if (typeof onRetry === "function") {
              try {
                onRetry({ attempt, delayMs: delay, reply: record });
              } catch (e) {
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
      if (o.waitTime !== void 0 && o.waitTime !== null && o.waitTime !== 0) {
        wait = o.waitTime;
        if (!Number.isInteger(wait) || wait < 1 || wait > 600) return null;
        params.waitTime = String(wait);
      }
      return { params, wait };
    }
    async function readCard2(o) {
      o = o || {};
      const p = cardParams(o);
      if (!p) throw badOption(language);
      return new Card(await call("/api/ReadMsg", p.params, p.wait, o));
    }
    function getSamId2(o) {
      return call("/api/GetSAMID", {}, 0, o || {});
    }
    function status2(o) {
      return call("/api/Status", {}, 0, Object.assign({}, o, { busyRetryMs: 0 }));
    }
    async function watch(o) {
      o = o || {};
      const signal = o.signal;
      const wait = o.waitTime === void 0 ? WATCH_WAIT_S : o.waitTime;
      const p = cardParams({ noPhoto: o.noPhoto, readOnce: true, waitTime: wait });
      if (!p || wait === 0 || typeof o.onCard !== "function" || o.onError !== void 0 && typeof o.onError !== "function") {
        throw badOption(language);
      }
      const report = (fn, value) => {
        try {
          fn(value);
        } catch (e) {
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
            pause = cap / 2 + Math.random() * cap / 2;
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
    return Object.freeze({ baseUrl: base, transport, language, readCard: readCard2, getSamId: getSamId2, status: status2, watch });
  }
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
  var readCard = oneCall("readCard");
  var getSamId = oneCall("getSamId");
  var status = oneCall("status");

  // classic-entry.js
  if (!globalThis.CorvelleReader) globalThis.CorvelleReader = Object.freeze(Object.assign({}, corvelle_reader_exports));
})();
