/*
 * corvelle-reader.js: a small browser client for the corvellewebapi card
 * reader service (GET /api/ReadMsg, GET /api/GetSAMID on the local machine).
 *
 * Dependency-free. Load it as a classic script, which defines the global
 * `CorvelleReader`:
 *
 *     <script src="corvelle-reader.js"></script>
 *     CorvelleReader.readCard({ waitTime: 30 }).then(card => ...)
 *
 * or as an ES module through corvelle-reader.mjs beside it:
 *
 *     import { readCard, getSamId } from "./corvelle-reader.mjs";
 *
 * A call resolves with the service's reply record when its "code" is "0" and
 * rejects with a CorvelleReaderError otherwise. It talks to the service with
 * fetch and falls back to JSONP where fetch is missing or the cross-origin
 * request fails; a busy reader (code "-6") is asked again after a jittered
 * back-off until the caller's busy deadline; every request has a time-out
 * of the tool's wait time plus a margin and can be cancelled with an
 * AbortSignal.
 *
 * The code is strict-mode clean, so importing this file as a module also
 * works (it then only defines the global).
 */
(function (root, factory) {
  "use strict";
  var api = factory(root);
  if (typeof module === "object" && module && typeof module.exports === "object") {
    module.exports = api;
  }
  root.CorvelleReader = api;
})(typeof globalThis !== "undefined" ? globalThis : typeof self !== "undefined" ? self : this, function (root) {
  "use strict";

  /** The service's port as the package installs it. */
  var DEFAULT_PORT = 8899;
  /** Added to the tool's wait time to form a request's time-out, in ms. */
  var DEFAULT_TIMEOUT_MARGIN_MS = 15000;
  /** How long busy replies are retried by default, in ms. */
  var DEFAULT_BUSY_RETRY_MS = 10000;
  var BACKOFF_FIRST_MS = 150;
  var BACKOFF_MAX_MS = 2000;

  /*
   * Human texts for every code. The numeric codes are the service's own ("-1",
   * "-6") and the reader tool's; the upper-case ones are this client's.
   */
  var MESSAGES = {
    "0": "The card was read.",
    "-1": "The reader tool could not be run on the service's host.",
    "-2": "No card on the reader: put the card on the reader and try again.",
    "-3": "This card was read already: take it off the reader and put it back.",
    "-4": "No card reader found: connect the card reader.",
    "-5": "This card reader model is not supported by the installed reader tool.",
    "-6": "The card reader is busy with another request; try again in a moment.",
    "-7": "The service may not open the card reader: an administrator must install the udev rule and restart the reader's USB connection.",
    "-8": "USB could not be initialised on the service's host; an administrator must check it.",
    NETWORK: "The card reader service cannot be reached: is it installed and running on this computer, and is the port right?",
    TIMEOUT: "The card reader service did not answer in time.",
    ABORTED: "The request was cancelled.",
    BAD_REPLY: "The card reader service sent a reply that is not a reader record.",
    BAD_OPTION: "The request's options are not valid."
  };

  /**
   * The human text for a code of the service, the reader tool or this client.
   * @param {string} code
   * @returns {string}
   */
  function messageFor(code) {
    return Object.prototype.hasOwnProperty.call(MESSAGES, code)
      ? MESSAGES[code]
      : "The card reader reported an unknown result (code " + code + ").";
  }

  /**
   * The one error class of this client. `code` and `retcode` are the reply's
   * (or, for failures of the client itself, NETWORK, TIMEOUT, ABORTED,
   * BAD_REPLY or BAD_OPTION with an empty retcode); `message` is a human text;
   * `retmsg` and `errmsg` are the service's own texts; `reply` the whole record.
   */
  class CorvelleReaderError extends Error {
    /**
     * @param {string} code
     * @param {{retcode?: string, reply?: object, detail?: string, cause?: unknown}} [info]
     */
    constructor(code, info) {
      info = info || {};
      var reply = info.reply || null;
      var text = messageFor(code);
      // errmsg adds what retmsg does not say (the reader's id, libusb's error).
      var detail = info.detail || (reply && reply.errmsg && reply.errmsg !== reply.retmsg ? reply.errmsg : "");
      super(detail && detail !== text ? text + " (" + detail + ")" : text,
        info.cause !== undefined ? { cause: info.cause } : undefined);
      this.name = "CorvelleReaderError";
      this.code = code;
      this.retcode = info.retcode !== undefined ? info.retcode : reply ? String(reply.retcode || "") : "";
      this.retmsg = reply ? String(reply.retmsg || "") : "";
      this.errmsg = reply ? String(reply.errmsg || "") : "";
      this.reply = reply;
    }
  }

  var jsonpSerial = 0;
  // Base URLs where a fetch failed at the network level but JSONP worked:
  // later calls go to JSONP at once.
  var jsonpOnly = Object.create(null);

  function baseUrlOf(options) {
    if (options.baseUrl) return String(options.baseUrl).replace(/\/+$/, "");
    var port = options.port === undefined || options.port === null || options.port === "" ? DEFAULT_PORT : options.port;
    var host = options.host || "127.0.0.1";
    if (host.indexOf(":") >= 0 && host.charAt(0) !== "[") host = "[" + host + "]";
    return "http://" + host + ":" + port;
  }

  function queryString(params) {
    var parts = [];
    Object.keys(params).forEach(function (k) {
      parts.push(encodeURIComponent(k) + "=" + encodeURIComponent(params[k]));
    });
    return parts.join("&");
  }

  function abortError(signal) {
    return new CorvelleReaderError("ABORTED", { cause: signal && signal.reason });
  }

  // Resolves after ms, or rejects at once when the signal aborts.
  function sleep(ms, signal) {
    return new Promise(function (resolve, reject) {
      if (signal && signal.aborted) return reject(abortError(signal));
      var timer = setTimeout(function () {
        if (signal) signal.removeEventListener("abort", onAbort);
        resolve();
      }, ms);
      function onAbort() {
        clearTimeout(timer);
        reject(abortError(signal));
      }
      if (signal) signal.addEventListener("abort", onAbort, { once: true });
    });
  }

  // One request through fetch; resolves with the parsed body.
  function viaFetch(url, timeoutMs, signal) {
    var ctl = new AbortController();
    var timedOut = false;
    var timer = setTimeout(function () { timedOut = true; ctl.abort(); }, timeoutMs);
    function onAbort() { ctl.abort(); }
    if (signal) signal.addEventListener("abort", onAbort, { once: true });
    function done() {
      clearTimeout(timer);
      if (signal) signal.removeEventListener("abort", onAbort);
    }
    return fetch(url, { method: "GET", cache: "no-store", credentials: "omit", signal: ctl.signal })
      .then(function (res) {
        if (!res.ok) throw new CorvelleReaderError("BAD_REPLY", { detail: "HTTP status " + res.status });
        return res.text();
      })
      .then(function (text) {
        done();
        try {
          return JSON.parse(text);
        } catch (e) {
          throw new CorvelleReaderError("BAD_REPLY", { cause: e });
        }
      }, function (err) {
        done();
        if (err instanceof CorvelleReaderError) throw err;
        if (signal && signal.aborted) throw abortError(signal);
        if (timedOut) throw new CorvelleReaderError("TIMEOUT");
        // A TypeError: the service is down, or the cross-origin request was refused.
        throw new CorvelleReaderError("NETWORK", { cause: err, detail: "fetch failed" });
      });
  }

  // One request through JSONP: a <script> whose reply calls a one-off global.
  function viaJsonp(url, timeoutMs, signal) {
    var doc = root.document;
    if (!doc || !doc.createElement) {
      return Promise.reject(new CorvelleReaderError("NETWORK", { detail: "neither fetch nor a document for JSONP" }));
    }
    return new Promise(function (resolve, reject) {
      if (signal && signal.aborted) return reject(abortError(signal));
      jsonpSerial += 1;
      // Only letters, digits and "_": the service accepts plain script names.
      var name = "__corvelleReader_" + jsonpSerial + "_" + Math.floor(Math.random() * 1e9);
      var script = doc.createElement("script");
      var settled = false;
      var timer = setTimeout(function () { finish(new CorvelleReaderError("TIMEOUT")); }, timeoutMs);
      function onAbort() { finish(abortError(signal)); }
      function finish(err, value) {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (signal) signal.removeEventListener("abort", onAbort);
        if (script.parentNode) script.parentNode.removeChild(script);
        // A reply that still arrives after a time-out must find a function.
        root[name] = function () { delete root[name]; };
        if (err) reject(err); else resolve(value);
      }
      root[name] = function (record) { finish(null, record); };
      script.onerror = function () {
        finish(new CorvelleReaderError("NETWORK", { detail: "the JSONP script could not be loaded" }));
      };
      script.onload = function () {
        // The script ran without calling back: not a JSONP reply.
        setTimeout(function () { finish(new CorvelleReaderError("BAD_REPLY")); }, 0);
      };
      if (signal) signal.addEventListener("abort", onAbort, { once: true });
      script.async = true;
      script.src = url + (url.indexOf("?") >= 0 ? "&" : "?") + "callback=" + name;
      (doc.head || doc.documentElement).appendChild(script);
    });
  }

  function checkRecord(record) {
    if (!record || typeof record !== "object" || typeof record.code !== "string") {
      throw new CorvelleReaderError("BAD_REPLY");
    }
    return record;
  }

  // One request with the chosen transport; "auto" prefers fetch and falls
  // back to JSONP when fetch is missing or fails at the network level.
  function requestOnce(base, path, params, transport, timeoutMs, signal) {
    var url = base + path + (Object.keys(params).length ? "?" + queryString(params) : "");
    var hasFetch = typeof root.fetch === "function" && typeof AbortController === "function";
    if (transport === "jsonp" || (transport === "auto" && (!hasFetch || jsonpOnly[base]))) {
      return viaJsonp(url, timeoutMs, signal).then(checkRecord);
    }
    if (transport === "fetch" && !hasFetch) {
      return Promise.reject(new CorvelleReaderError("NETWORK", { detail: "fetch is not available" }));
    }
    return viaFetch(url, timeoutMs, signal).then(checkRecord, function (err) {
      if (transport !== "auto" || err.code !== "NETWORK" || !root.document) throw err;
      return viaJsonp(url, timeoutMs, signal).then(function (record) {
        jsonpOnly[base] = true;
        return checkRecord(record);
      }, function () {
        throw err;
      });
    });
  }

  // Runs requests until the reply is not "busy" or the busy deadline passes.
  function call(path, params, options, waitSeconds) {
    options = options || {};
    var signal = options.signal;
    var transport = options.transport || "auto";
    if (transport !== "auto" && transport !== "fetch" && transport !== "jsonp") {
      return Promise.reject(new CorvelleReaderError("BAD_OPTION", { detail: "transport must be auto, fetch or jsonp" }));
    }
    var margin = options.timeoutMargin === undefined ? DEFAULT_TIMEOUT_MARGIN_MS : Number(options.timeoutMargin);
    var busyRetry = options.busyRetryMs === undefined ? DEFAULT_BUSY_RETRY_MS : Number(options.busyRetryMs);
    if (!(margin >= 0) || !(busyRetry >= 0)) {
      return Promise.reject(new CorvelleReaderError("BAD_OPTION", { detail: "timeoutMargin and busyRetryMs must be numbers of 0 or more" }));
    }
    var timeoutMs = waitSeconds * 1000 + margin;
    var base = baseUrlOf(options);
    var deadline = Date.now() + busyRetry;
    var attempt = 0;

    function next() {
      if (signal && signal.aborted) return Promise.reject(abortError(signal));
      attempt += 1;
      return requestOnce(base, path, params, transport, timeoutMs, signal).then(function (record) {
        if (record.code === "0") return record;
        if (record.code === "-6") {
          // Full back-off doubles from 150 ms up to 2 s; the wait is a random
          // point in its upper half, so clients that collided drift apart.
          var cap = Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * Math.pow(2, attempt - 1));
          var delay = Math.round(cap / 2 + Math.random() * cap / 2);
          if (Date.now() + delay <= deadline) {
            if (typeof options.onRetry === "function") {
              try { options.onRetry({ attempt: attempt, delayMs: delay, reply: record }); } catch (e) { /* the page's own fault */ }
            }
            return sleep(delay, signal).then(next);
          }
        }
        throw new CorvelleReaderError(record.code, { reply: record });
      });
    }
    return next();
  }

  /**
   * Reads the card on the reader.
   *
   * @param {object} [options]
   * @param {boolean} [options.noPhoto] leave the photo out (photobase64 empty)
   * @param {boolean} [options.readOnce] a card read already is not read again until it is put back (code "-3")
   * @param {number} [options.waitTime] seconds (1 to 600) the reader waits for a card to be put on
   * @param {number} [options.port] the service's port (default 8899)
   * @param {string} [options.host] the service's host (default 127.0.0.1)
   * @param {string} [options.baseUrl] the service's URL, instead of host and port
   * @param {"auto"|"fetch"|"jsonp"} [options.transport] how to call the service (default "auto")
   * @param {number} [options.busyRetryMs] how long a busy reader is asked again, in ms (default 10000; 0: never)
   * @param {number} [options.timeoutMargin] added to waitTime for each request's time-out, in ms (default 15000)
   * @param {AbortSignal} [options.signal] cancels the call
   * @param {function({attempt:number, delayMs:number, reply:object}):void} [options.onRetry] told before each busy retry
   * @returns {Promise<object>} the card record (code "0")
   * @throws {CorvelleReaderError} through the promise, for every other outcome
   */
  function readCard(options) {
    options = options || {};
    var params = {};
    var wait = 0;
    if (options.noPhoto) params.NoPhoto = "1";
    if (options.readOnce) params.readOnce = "1";
    if (options.waitTime !== undefined && options.waitTime !== null && options.waitTime !== 0) {
      wait = Number(options.waitTime);
      if (!Number.isInteger(wait) || wait < 1 || wait > 600) {
        return Promise.reject(new CorvelleReaderError("BAD_OPTION", { detail: "waitTime must be a whole number of seconds from 1 to 600" }));
      }
      params.waitTime = String(wait);
    }
    return call("/api/ReadMsg", params, options, wait);
  }

  /**
   * Reads the identifier of the reader's security module (SAM). The service
   * gives it in the record's "retmsg".
   *
   * @param {object} [options] port, host, baseUrl, transport, busyRetryMs,
   *   timeoutMargin, signal and onRetry as for readCard
   * @returns {Promise<object>} the record: code, retcode, retmsg (the SAM id), errmsg
   * @throws {CorvelleReaderError} through the promise, for every other outcome
   */
  function getSamId(options) {
    options = options || {};
    var params = {};
    return call("/api/GetSAMID", params, options, 0);
  }

  /**
   * A data: URL for one of the card's Base64 images (photobase64, frontImg,
   * backImg), for an <img> element's src; the type is taken from the image's
   * first bytes (BMP, JPEG, PNG, GIF; anything else counts as BMP). The empty
   * text gives the empty text.
   * @param {string} base64
   * @returns {string}
   */
  function imageDataUrl(base64) {
    if (!base64) return "";
    var type = "image/bmp";
    if (base64.indexOf("/9j/") === 0) type = "image/jpeg";
    else if (base64.indexOf("iVBORw0KGgo") === 0) type = "image/png";
    else if (base64.indexOf("R0lGOD") === 0) type = "image/gif";
    return "data:" + type + ";base64," + base64;
  }

  return {
    readCard: readCard,
    getSamId: getSamId,
    imageDataUrl: imageDataUrl,
    messageFor: messageFor,
    CorvelleReaderError: CorvelleReaderError,
    DEFAULT_PORT: DEFAULT_PORT
  };
});
