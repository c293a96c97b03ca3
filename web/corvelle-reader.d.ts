// Type declarations for corvelle-reader.js, the browser client of the
// corvellewebapi card reader service. As a classic script it defines the
// global `CorvelleReader`; corvelle-reader.mjs exports the same names.

/** Codes of the service ("-1", "-6"), of the reader tool ("0", "-2" … "-8") and of this client. */
export type ReaderCode =
  | "0" | "-1" | "-2" | "-3" | "-4" | "-5" | "-6" | "-7" | "-8"
  | "NETWORK" | "TIMEOUT" | "ABORTED" | "BAD_REPLY" | "BAD_OPTION"
  | (string & {});

/** The four result members every reply carries. */
export interface RetRecord {
  code: string;
  retcode: string;
  /** The service's or the tool's message; for getSamId on success, the SAM id. */
  retmsg: string;
  errmsg: string;
}

/** A card reply: the result members and the card's 27 members, all texts. */
export interface CardRecord extends RetRecord {
  name: string;
  sex: string;
  nation: string;
  /** Date of birth, YYYYMMDD. */
  born: string;
  address: string;
  cardno: string;
  /** Start of the validity period, YYYYMMDD. */
  userlifeb: string;
  /** End of the validity period, YYYYMMDD (or a word such as "长期"). */
  userlifee: string;
  police: string;
  CardType: string;
  EngName: string;
  CertVol: string;
  PassID: string;
  IssuesTimes: string;
  FpDescribe: string;
  FpData: string;
  FpFingerName1: string;
  FpQuality1: string;
  FpRegResult1: string;
  FpFeature1: string;
  FpFingerName2: string;
  FpQuality2: string;
  FpRegResult2: string;
  FpFeature2: string;
  /** The photo as Base64; empty with noPhoto. See imageDataUrl. */
  photobase64: string;
  frontImg: string;
  backImg: string;
}

/** Where and how to call the service, and for how long. */
export interface CallOptions {
  /** The service's port; default 8899. */
  port?: number | string;
  /** The service's host; default "127.0.0.1". */
  host?: string;
  /** The service's URL ("http://127.0.0.1:8899"), instead of host and port. */
  baseUrl?: string;
  /** "auto" (default) uses fetch and falls back to JSONP when fetch is missing or fails. */
  transport?: "auto" | "fetch" | "jsonp";
  /** How long a busy reader (code "-6") is asked again, in ms; default 10000, 0 never. */
  busyRetryMs?: number;
  /** Added to waitTime to form each request's time-out, in ms; default 15000. */
  timeoutMargin?: number;
  /** Cancels the call; it then rejects with code "ABORTED". */
  signal?: AbortSignal;
  /** Told before each retry after a busy reply. */
  onRetry?: (info: { attempt: number; delayMs: number; reply: CardRecord }) => void;
}

export interface ReadCardOptions extends CallOptions {
  /** Leave the photo out. */
  noPhoto?: boolean;
  /** A card read already is not read again until it is put back (code "-3"). */
  readOnce?: boolean;
  /** Seconds (1 to 600) the reader waits for a card to be put on. */
  waitTime?: number;
}

/** The one error class: every outcome but code "0" rejects with it. */
export declare class CorvelleReaderError extends Error {
  constructor(code: ReaderCode, info?: { retcode?: string; reply?: RetRecord; detail?: string; cause?: unknown });
  readonly name: "CorvelleReaderError";
  /** The reply's code, or NETWORK, TIMEOUT, ABORTED, BAD_REPLY, BAD_OPTION. */
  readonly code: ReaderCode;
  /** The reply's retcode; empty for the client's own codes. */
  readonly retcode: string;
  /** The service's or the tool's own message. */
  readonly retmsg: string;
  readonly errmsg: string;
  /** The whole reply record, when there was one. */
  readonly reply: RetRecord | CardRecord | null;
}

/** Reads the card on the reader; resolves with the record when its code is "0". */
export declare function readCard(options?: ReadCardOptions): Promise<CardRecord>;
/** Reads the reader's SAM id; resolves with the record, the id in retmsg. */
export declare function getSamId(options?: CallOptions): Promise<RetRecord>;
/** A data: URL for a Base64 image of the card (photobase64, frontImg, backImg); "" for "". */
export declare function imageDataUrl(base64: string): string;
/** The human text for a code. */
export declare function messageFor(code: ReaderCode): string;
/** 8899, the port the package configures. */
export declare const DEFAULT_PORT: number;

export as namespace CorvelleReader;
