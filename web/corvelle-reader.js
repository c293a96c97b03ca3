/* corvelle-reader 1.1.0: generated from corvelle-reader.mjs by build-classic.mjs (esbuild); do not edit. */
(() => {
  var __defProp = Object.defineProperty;
  var __export = (target, all) => {
    for (var name in all)
      __defProp(target, name, { get: all[name], enumerable: true });
  };

  // corvelle-reader.mjs
  var corvelle_reader_exports = {};
  __export(corvelle_reader_exports, {
    CARD_TYPES: () => CARD_TYPES,
    Card: () => Card,
    CorvelleReaderError: () => CorvelleReaderError,
    DEFAULT_PORT: () => DEFAULT_PORT,
    ERROR_CODES: () => ERROR_CODES,
    MOCK_CARD: () => MOCK_CARD,
    VERSION: () => VERSION,
    createReader: () => createReader,
    errorCodeFor: () => errorCodeFor,
    getSamId: () => getSamId,
    imageBlob: () => imageBlob,
    imageDataUrl: () => imageDataUrl,
    isoDate: () => isoDate,
    messageFor: () => messageFor,
    nationCode: () => nationCode,
    readCard: () => readCard,
    sexCode: () => sexCode,
    status: () => status
  });
  var VERSION = "1.1.0";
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
  var TAKE_OVER_BUSY_RETRY_MS = 3e3;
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
    NOT_THIS_SERVICE: [
      false,
      "Another program answers on the card reader service's port. Check the port this page uses.",
      "\u8BFB\u5361\u670D\u52A1\u7684\u7AEF\u53E3\u4E0A\u5E94\u7B54\u7684\u662F\u5176\u4ED6\u7A0B\u5E8F\uFF0C\u8BF7\u68C0\u67E5\u672C\u9875\u9762\u4F7F\u7528\u7684\u7AEF\u53E3\u3002"
    ],
    BLOCKED_BY_PAGE_POLICY: [
      false,
      "This page's security settings do not let it reach the card reader service. Ask the page's developer to allow the service in the page's Content-Security-Policy.",
      "\u672C\u9875\u9762\u7684\u5B89\u5168\u8BBE\u7F6E\uFF08\u5185\u5BB9\u5B89\u5168\u7B56\u7565\uFF09\u4E0D\u5141\u8BB8\u8BBF\u95EE\u8BFB\u5361\u670D\u52A1\uFF0C\u8BF7\u8054\u7CFB\u9875\u9762\u5F00\u53D1\u4EBA\u5458\u653E\u884C\u8BFB\u5361\u670D\u52A1\u3002"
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
  function describeValue(value) {
    if (typeof value === "string") return JSON.stringify(value.length > 40 ? value.slice(0, 40) + "\u2026" : value);
    if (typeof value === "function") return "a function";
    if (value === null || typeof value !== "object") return String(value);
    return Array.isArray(value) ? "an array" : "an object";
  }
  var CorvelleReaderError = class extends Error {
    constructor(code, info) {
      info = info || {};
      const language = pickLanguage(info.language) || "en";
      let text = messageFor(code, language);
      if (info.option !== void 0) text += " (" + info.option + ": " + describeValue(info.value) + ")";
      if (info.directive) text += " (" + info.directive + ")";
      super(text, info.cause !== void 0 ? { cause: info.cause } : void 0);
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
      if (info.option !== void 0) {
        this.option = String(info.option);
        this.value = info.value;
      }
      if (info.directive) this.directive = String(info.directive);
    }
    static [Symbol.hasInstance](value) {
      return !!value && typeof value === "object" && value[BRAND] === true;
    }
  };
  function isoDate(text) {
    const m = /^(\d{4})(\d{2})(\d{2})$/.exec(String(text || ""));
    return m ? m[1] + "-" + m[2] + "-" + m[3] : String(text || "");
  }
  var SEX_CODES = { "\u672A\u77E5": "0", "\u7537": "1", "\u5973": "2", "\u672A\u8BF4\u660E": "9" };
  var NATIONS = [
    "\u6C49",
    "\u8499\u53E4",
    "\u56DE",
    "\u85CF",
    "\u7EF4\u543E\u5C14",
    "\u82D7",
    "\u5F5D",
    "\u58EE",
    "\u5E03\u4F9D",
    "\u671D\u9C9C",
    "\u6EE1",
    "\u4F97",
    "\u7476",
    "\u767D",
    "\u571F\u5BB6",
    "\u54C8\u5C3C",
    "\u54C8\u8428\u514B",
    "\u50A3",
    "\u9ECE",
    "\u5088\u50F3",
    "\u4F64",
    "\u7572",
    "\u9AD8\u5C71",
    "\u62C9\u795C",
    "\u6C34",
    "\u4E1C\u4E61",
    "\u7EB3\u897F",
    "\u666F\u9887",
    "\u67EF\u5C14\u514B\u5B5C",
    "\u571F",
    "\u8FBE\u65A1\u5C14",
    "\u4EEB\u4F6C",
    "\u7F8C",
    "\u5E03\u6717",
    "\u6492\u62C9",
    "\u6BDB\u5357",
    "\u4EE1\u4F6C",
    "\u9521\u4F2F",
    "\u963F\u660C",
    "\u666E\u7C73",
    "\u5854\u5409\u514B",
    "\u6012",
    "\u4E4C\u5B5C\u522B\u514B",
    "\u4FC4\u7F57\u65AF",
    "\u9102\u6E29\u514B",
    "\u5FB7\u6602",
    "\u4FDD\u5B89",
    "\u88D5\u56FA",
    "\u4EAC",
    "\u5854\u5854\u5C14",
    "\u72EC\u9F99",
    "\u9102\u4F26\u6625",
    "\u8D6B\u54F2",
    "\u95E8\u5DF4",
    "\u73DE\u5DF4",
    "\u57FA\u8BFA"
  ];
  var NATION_CODES = (() => {
    const codes = { "\u5176\u4ED6": "97", "\u5916\u56FD\u8840\u7EDF\u4E2D\u56FD\u7C4D\u4EBA\u58EB": "98", "\u5916\u56FD\u8840\u7EDF": "98" };
    NATIONS.forEach((name, i) => {
      codes[name] = String(i + 1).padStart(2, "0");
    });
    return codes;
  })();
  function sexCode(text) {
    const key = String(text || "").trim();
    return Object.prototype.hasOwnProperty.call(SEX_CODES, key) ? SEX_CODES[key] : "";
  }
  function nationCode(text) {
    let key = String(text || "").trim();
    if (!Object.prototype.hasOwnProperty.call(NATION_CODES, key) && key.length > 1 && key.endsWith("\u65CF")) key = key.slice(0, -1);
    return Object.prototype.hasOwnProperty.call(NATION_CODES, key) ? NATION_CODES[key] : "";
  }
  var CARD_TYPES = Object.freeze(["", "I", "J"]);
  function localDay(date) {
    return date.getFullYear() + "-" + String(date.getMonth() + 1).padStart(2, "0") + "-" + String(date.getDate()).padStart(2, "0");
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
      if (end === "\u957F\u671F") return null;
      return /^\d{8}$/.test(end) ? isoDate(end) : "";
    }
    /** Whether the card's validity ended before `now`'s day (default: today); false for "long term" and for no date. */
    isExpired(now) {
      const end = this.expiresOn();
      return !!end && localDay(now instanceof Date ? now : /* @__PURE__ */ new Date()) > end;
    }
  };
  function badOption(language, option, value) {
    return new CorvelleReaderError("BAD_OPTION", { language, option, value });
  }
  function validPort(port) {
    const n = typeof port === "string" && /^\d{1,5}$/.test(port) ? Number(port) : port;
    return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
  }
  function given(value) {
    return value !== void 0 && value !== null && value !== "";
  }
  function serviceUrl(options) {
    if (given(options.baseUrl)) {
      let url;
      try {
        url = new URL(String(options.baseUrl));
      } catch (e) {
        return ["baseUrl", options.baseUrl];
      }
      if (url.protocol !== "http:" && url.protocol !== "https:" || url.search || url.hash || url.username) {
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
    if (value === void 0 || value === null) return fallback;
    return typeof value === "number" && value >= 0 && Number.isFinite(value) ? value : NaN;
  }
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
  var violations = [];
  var violationsWatched = false;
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
  function policyBlock(base, since) {
    const origin = originOf(base);
    for (let i = violations.length - 1; i >= 0; i--) {
      const v = violations[i];
      if (v.at >= since - 50 && v.origin === origin) return (v.directive.split(" ")[0] || "connect-src") + " " + origin;
    }
    return "";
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
  async function fetchWithin(url, init, ms) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), ms);
    try {
      return await fetch(url, Object.assign({ cache: "no-store", credentials: "omit", signal: ctl.signal }, init));
    } finally {
      clearTimeout(timer);
    }
  }
  function isStatusShape(value) {
    return !!value && typeof value === "object" && value.code === "0" && ["serverVersion", "toolVersion", "busy", "simulator"].every((k) => typeof value[k] === "string");
  }
  async function whoAnswers(base) {
    if (typeof fetch !== "function") return "nothing";
    try {
      const res = await fetchWithin(base + "/api/Status", { mode: "cors" }, PROBE_TIMEOUT_MS);
      let body = null;
      try {
        body = JSON.parse(await res.text());
      } catch (e) {
      }
      const ownNotFound = res.status === 404 && body && body.message === "Not Found" && Object.keys(body).length === 1;
      return res.ok && isStatusShape(body) || ownNotFound ? "service" : "other";
    } catch (e) {
    }
    try {
      const res = await fetchWithin(base + "/api/Status", { mode: "no-cors" }, PROBE_TIMEOUT_MS);
      return res.type === "opaque" ? "refusing" : "nothing";
    } catch (e) {
      return "nothing";
    }
  }
  function pageOnLoopback() {
    const loc = globalThis.location;
    return !loc || loc.protocol === "file:" || !loc.hostname || isLoopbackHost(loc.hostname);
  }
  async function diagnose(base, since) {
    let directive = policyBlock(base, since);
    if (directive) return { code: "BLOCKED_BY_PAGE_POLICY", directive };
    const state = await localNetworkPermission(base);
    if (state === "denied") return { code: "PERMISSION_DENIED" };
    if (state === "prompt" && isLoopbackHost(new URL(base).hostname) && !pageOnLoopback()) return { code: "PERMISSION_DENIED" };
    const who = await whoAnswers(base);
    directive = policyBlock(base, since);
    if (directive) return { code: "BLOCKED_BY_PAGE_POLICY", directive };
    return { code: who === "other" ? "NOT_THIS_SERVICE" : who === "refusing" ? "ORIGIN_REFUSED" : "NETWORK" };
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
    const ended = (e) => signal && signal.aborted ? { failed: abortCode(signal), cause: signal.reason } : { failed: timedOut ? "TIMEOUT" : "NETWORK", cause: e };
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
        value = void 0;
      }
      if (res.status === 403 && value && value.message === "Forbidden") throw { failed: "ORIGIN_REFUSED" };
      if (!res.ok || value === void 0) throw { failed: "BAD_REPLY", cause: new Error("HTTP status " + res.status), check: true };
      return value;
    } finally {
      clearTimeout(timer);
      if (signal) signal.removeEventListener("abort", onAbort);
    }
  }
  var jsonpSerial = 0;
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
      fdoc.addEventListener("securitypolicyviolation", noteViolation);
      win[name] = (record) => finish(null, record && typeof record === "object" ? Object.assign({}, record) : record);
      const script = fdoc.createElement("script");
      script.onerror = () => setTimeout(() => finish({ failed: "NETWORK" }), 0);
      script.onload = () => setTimeout(() => finish({ failed: "BAD_REPLY", check: true }), 0);
      if (signal) signal.addEventListener("abort", onAbort, { once: true });
      script.charset = "utf-8";
      script.crossOrigin = "anonymous";
      script.src = url + (url.indexOf("?") >= 0 ? "&" : "?") + "callback=" + name;
      (fdoc.head || fdoc.documentElement).appendChild(script);
    });
  }
  var MOCK_CARD = Object.freeze({
    code: "0",
    retcode: "0x90",
    retmsg: "\u8BFB\u5361\u6210\u529F",
    errmsg: "",
    name: "\u6797\u6837\u4F8B",
    sex: "\u5973",
    nation: "\u6C49",
    born: "19900307",
    address: "\u793A\u4F8B\u7701\u6837\u677F\u5E02\u6F14\u793A\u533A\u865A\u6784\u8DEF88\u53F7",
    cardno: "990101199003070023",
    userlifeb: "20200315",
    userlifee: "20400315",
    police: "\u6837\u677F\u5E02\u516C\u5B89\u5C40\u6F14\u793A\u5206\u5C40",
    CardType: "",
    EngName: "",
    CertVol: "",
    PassID: "",
    IssuesTimes: "",
    FpDescribe: "",
    FpData: "",
    FpFingerName1: "",
    FpQuality1: "",
    FpRegResult1: "",
    FpFeature1: "",
    FpFingerName2: "",
    FpQuality2: "",
    FpRegResult2: "",
    FpFeature2: "",
    photobase64: "",
    frontImg: "",
    backImg: ""
  });
  var CLIENT_FAILURES = ["NETWORK", "PERMISSION_DENIED", "ORIGIN_REFUSED", "NOT_THIS_SERVICE", "BLOCKED_BY_PAGE_POLICY", "TIMEOUT", "BAD_REPLY"];
  function replyCodeOf(name) {
    for (const code of Object.keys(REPLY_CODES)) if (REPLY_CODES[code] === name) return code;
    return "";
  }
  function resultRecord(code, retmsg) {
    return { code, retcode: "", retmsg: retmsg || "", errmsg: "" };
  }
  function mockSteps(script) {
    if (!Array.isArray(script)) return null;
    const steps = [];
    for (const raw of script) {
      const step = typeof raw === "string" ? { [raw === "CARD" || raw === "REMOVED" ? raw.toLowerCase() : "error"]: raw === "CARD" || raw === "REMOVED" ? true : raw } : raw;
      if (!step || typeof step !== "object") return null;
      const delayMs = step.delayMs === void 0 ? 0 : step.delayMs;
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
  function mockTransport(steps) {
    const state = { next: 0 };
    return {
      state,
      async request(path, waitSeconds, signal) {
        if (path === "/api/Status") return { code: "0", retcode: "", retmsg: "", errmsg: "", serverVersion: "mock", toolVersion: "mock", busy: "0", simulator: "1" };
        const removal = path === "/api/WaitRemoved";
        const step = state.next < steps.length ? steps[state.next++] : null;
        try {
          await sleep(step ? step.delayMs : waitSeconds * 1e3, signal);
        } catch (e) {
          throw { failed: abortCode(signal), cause: signal.reason };
        }
        if (!step) return removal ? resultRecord("-3", "\u8EAB\u4EFD\u8BC1\u5DF2\u8BFB\u53D6\uFF0C\u8BF7\u91CD\u65B0\u653E\u5361") : resultRecord("-2", "\u672A\u68C0\u6D4B\u5230\u8EAB\u4EFD\u8BC1\uFF0C\u8BF7\u653E\u5361");
        if (step.kind === "error") {
          if (CLIENT_FAILURES.includes(step.error)) throw { failed: step.error };
          return resultRecord(replyCodeOf(step.error));
        }
        if (step.kind === "reply") return step.reply;
        if (removal) return step.kind === "removed" ? resultRecord("0", "\u8EAB\u4EFD\u8BC1\u5DF2\u79FB\u5F00") : resultRecord("-3", "\u8EAB\u4EFD\u8BC1\u5DF2\u8BFB\u53D6\uFF0C\u8BF7\u91CD\u65B0\u653E\u5361");
        if (path === "/api/GetSAMID") return step.kind === "card" ? resultRecord("0", "99.01-20240101-0000012345-0123456789") : resultRecord("-2");
        return step.kind === "card" ? Object.assign({}, step.card) : resultRecord("-2", "\u672A\u68C0\u6D4B\u5230\u8EAB\u4EFD\u8BC1\uFF0C\u8BF7\u653E\u5361");
      }
    };
  }
  function isRecord(value) {
    return !!value && typeof value === "object" && typeof value.code === "string";
  }
  var pagePauses = /* @__PURE__ */ new Map();
  function pauseState(base) {
    let p = pagePauses.get(base);
    if (!p) {
      p = { count: 0, watchers: /* @__PURE__ */ new Set(), waiters: [] };
      pagePauses.set(base, p);
    }
    return p;
  }
  function untilUnpaused(base, signal) {
    const p = pauseState(base);
    if (p.count === 0 || signal && signal.aborted) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        if (signal) signal.removeEventListener("abort", done);
        resolve();
      };
      p.waiters.push(done);
      if (signal) signal.addEventListener("abort", done, { once: true });
    });
  }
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
  function createReader(options) {
    options = options || {};
    const language = pickLanguage(options.language);
    if (language === null) throw badOption("en", "language", options.language);
    const transport = options.transport === void 0 ? "fetch" : options.transport;
    const base = transport === "mock" && !given(options.baseUrl) && !given(options.port) ? "mock:" : serviceUrl(options);
    const margin = nonNegative(options.timeoutMargin, DEFAULT_TIMEOUT_MARGIN_MS);
    const defaultBusyRetry = nonNegative(options.busyRetryMs, DEFAULT_BUSY_RETRY_MS);
    if (Array.isArray(base)) throw badOption(language, base[0], base[1]);
    if (transport !== "fetch" && transport !== "jsonp" && transport !== "mock") throw badOption(language, "transport", transport);
    if (transport === "jsonp" && !globalThis.document) throw badOption(language, "transport", transport);
    if (Number.isNaN(margin)) throw badOption(language, "timeoutMargin", options.timeoutMargin);
    if (Number.isNaN(defaultBusyRetry)) throw badOption(language, "busyRetryMs", options.busyRetryMs);
    if (options.onRetry !== void 0 && typeof options.onRetry !== "function") throw badOption(language, "onRetry", options.onRetry);
    const steps = transport === "mock" ? mockSteps(options.script === void 0 ? [] : options.script) : null;
    if (transport === "mock" && !steps) throw badOption(language, "script", options.script);
    if (transport !== "mock" && options.script !== void 0) throw badOption(language, "script", options.script);
    const mock = steps ? mockTransport(steps) : null;
    watchViolations();
    const fail = (code, extra) => new CorvelleReaderError(code, Object.assign({ language }, extra));
    async function requestOnce(path, params, waitSeconds, signal) {
      const url = base + path + (Object.keys(params).length ? "?" + queryString(params) : "");
      const timeoutMs = waitSeconds * 1e3 + margin;
      const since = Date.now();
      let record;
      try {
        record = mock ? await mock.request(path, waitSeconds, signal) : transport === "jsonp" ? await viaJsonp(url, timeoutMs, signal) : await viaFetch(url, timeoutMs, signal);
      } catch (e) {
        if (!e || !e.failed) throw e;
        let found = { code: e.failed };
        if (!mock && e.failed === "NETWORK") found = await diagnose(base, since);
        else if (!mock && e.check && await whoAnswers(base) === "other") found = { code: "NOT_THIS_SERVICE" };
        throw fail(found.code, { directive: found.directive, cause: e.cause !== void 0 ? e.cause : signal && signal.aborted ? signal.reason : void 0 });
      }
      if (!isRecord(record)) {
        if (!mock && await whoAnswers(base) === "other") throw fail("NOT_THIS_SERVICE");
        throw fail("BAD_REPLY");
      }
      return record;
    }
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
          const delay = Math.round(cap / 2 + Math.random() * cap / 2);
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
    function cardParams(o) {
      const params = {};
      let wait = 0;
      if (o.noPhoto) params.NoPhoto = "1";
      if (o.readOnce) params.readOnce = "1";
      if (o.waitTime !== void 0 && o.waitTime !== null && o.waitTime !== 0) {
        wait = o.waitTime;
        if (!Number.isInteger(wait) || wait < 1 || wait > 600) return ["waitTime", o.waitTime];
        params.waitTime = String(wait);
      }
      return { params, wait };
    }
    const manual = (run) => mock ? run() : pausingWatches(base, run);
    async function readCard2(o) {
      o = o || {};
      const p = cardParams(o);
      if (Array.isArray(p)) throw badOption(language, p[0], p[1]);
      return new Card(await manual(() => call("/api/ReadMsg", p.params, p.wait, o)));
    }
    function getSamId2(o) {
      return manual(() => call("/api/GetSAMID", {}, 0, o || {}));
    }
    function waitRemoved(o) {
      o = o || {};
      const p = cardParams({ waitTime: o.waitTime });
      if (Array.isArray(p)) throw badOption(language, p[0], p[1]);
      return manual(() => call("/api/WaitRemoved", p.params, p.wait || 1, o));
    }
    function status2(o) {
      return call("/api/Status", {}, 0, Object.assign({}, o, { busyRetryMs: 0 }));
    }
    async function watch(o) {
      o = o || {};
      const signal = o.signal;
      const wait = o.waitTime === void 0 ? WATCH_WAIT_S : o.waitTime;
      const p = cardParams({ noPhoto: o.noPhoto, readOnce: true, waitTime: wait });
      if (Array.isArray(p) || wait === 0) throw badOption(language, "waitTime", o.waitTime);
      if (typeof o.onCard !== "function") throw badOption(language, "onCard", o.onCard);
      for (const name of ["onError", "onRemoved", "onWaiting", "onWatching"]) {
        if (o[name] !== void 0 && typeof o[name] !== "function") throw badOption(language, name, o[name]);
      }
      if (signal && signal.aborted) return;
      const stopped = signal || new AbortController().signal;
      const pauses = mock ? null : pauseState(base);
      const locks = mock ? null : webLocks();
      let removalKnown = true;
      async function turn(turnSignal) {
        if (o.onWatching) callHandler(o.onWatching);
        let busyStreak = 0;
        let errorStreak = 0;
        let takingOver = !mock;
        let current = null;
        const watcher = {
          interrupt() {
            if (current) current.abort();
            return current ? current.done : Promise.resolve();
          }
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
            ctl.done = new Promise((r) => release = r);
            const started = Date.now();
            let pause = 0;
            try {
              const retry = takingOver ? TAKE_OVER_BUSY_RETRY_MS : 0;
              takingOver = false;
              const card = new Card(await call("/api/ReadMsg", p.params, p.wait, { signal: ctl.signal, busyRetryMs: retry }));
              busyStreak = errorStreak = 0;
              callHandler(o.onCard, card);
              while (removalKnown && !ctl.signal.aborted) {
                const waitStarted = Date.now();
                try {
                  await call("/api/WaitRemoved", { waitTime: String(p.wait) }, p.wait, { signal: ctl.signal, busyRetryMs: 0 });
                  if (o.onRemoved) callHandler(o.onRemoved, card);
                  break;
                } catch (err) {
                  if (!(err instanceof CorvelleReaderError)) throw err;
                  if (err.code === "CARD_ALREADY_READ") {
                    const early = WATCH_MIN_SPACING_MS - (Date.now() - waitStarted);
                    if (early > 0) await sleep(early, ctl.signal).catch(() => {
                    });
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
              } else if (err.code === "NO_CARD" || err.code === "CARD_ALREADY_READ") {
                busyStreak = errorStreak = 0;
                pause = WATCH_MIN_SPACING_MS - (Date.now() - started);
              } else if (err.code === "BUSY") {
                busyStreak += 1;
                const cap = Math.min(WATCH_BUSY_MAX_MS, WATCH_BUSY_FIRST_MS * 2 ** (busyStreak - 1));
                pause = cap / 2 + Math.random() * cap / 2;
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
    const reader = { baseUrl: base, transport, language, readCard: readCard2, getSamId: getSamId2, waitRemoved, status: status2, watch };
    if (mock) Object.defineProperty(reader, "played", { get: () => mock.state.next, enumerable: true });
    return Object.freeze(reader);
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
