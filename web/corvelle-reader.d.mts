// Types of corvelle-reader.mjs, the browser client of the corvellewebapi card
// reader service. The classic script's global is typed in corvelle-reader.d.ts.

/** Every name a CorvelleReaderError's `code` can have. */
export type ReaderErrorCode =
  // the service's and the reader tool's codes ("-1" … "-20"), by name
  | "TOOL_FAILED" | "NO_CARD" | "CARD_ALREADY_READ" | "NO_READER" | "READER_UNSUPPORTED"
  | "BUSY" | "READER_ACCESS_DENIED" | "USB_FAILED" | "READ_FAILED" | "CARD_UNSUPPORTED"
  | "COMMUNICATION_ERROR" | "READER_ERROR" | "AUTHENTICATION_FAILED" | "SAM_SELF_TEST_FAILED"
  | "SAM_NOT_AUTHORIZED" | "NO_INFORMATION" | "READER_NO_REPLY" | "READER_BAD_REPLY"
  | "READER_IN_USE" | "READER_CONFIG_ERROR"
  /** a code that this client does not know */
  | "UNKNOWN"
  // this client's own
  | "NETWORK" | "PERMISSION_DENIED" | "ORIGIN_REFUSED" | "NOT_THIS_SERVICE" | "BLOCKED_BY_PAGE_POLICY"
  | "TIMEOUT" | "ABORTED" | "BAD_REPLY" | "BAD_OPTION";

/** The language of the messages. */
export type Language = "zh" | "en";

/** A card's type mark: "" resident identity card, "I" foreign permanent resident card, "J" residence permit for Hong Kong, Macao and Taiwan residents. */
export type CardType = "" | "I" | "J";

/** The four result members every reply carries. */
export interface RetRecord {
  code: string;
  retcode: string;
  /** The service's or the tool's message; for getSamId on success, the SAM id. */
  retmsg: string;
  errmsg: string;
}

/** A card reply: the result members and the card's 27 members, all texts, as sent. */
export interface CardRecord extends RetRecord {
  name: string;
  sex: string;
  /** Ethnic group (resident card), nationality code (foreign permanent resident card). */
  nation: string;
  /** Date of birth, YYYYMMDD. */
  born: string;
  address: string;
  cardno: string;
  /** Start of the validity period, YYYYMMDD. */
  userlifeb: string;
  /** End of the validity period, YYYYMMDD, or the card's text "长期" (no end). */
  userlifee: string;
  police: string;
  CardType: CardType;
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
  /** The photo as Base64 (a BMP); empty with noPhoto. */
  photobase64: string;
  frontImg: string;
  backImg: string;
}

/** The reply of status(). */
export interface StatusRecord extends RetRecord {
  serverVersion: string;
  toolVersion: string;
  /** "1" while a reader operation runs, else "0". */
  busy: string;
  /** "1" when the simulated reader is on, else "0". */
  simulator: string;
}

export type CardImage = "photo" | "front" | "back";

/** A card as readCard gives it: every member as sent, plus dates and images in handier forms. */
export declare class Card implements CardRecord {
  constructor(record: CardRecord);
  code: string; retcode: string; retmsg: string; errmsg: string;
  name: string; sex: string; nation: string; born: string; address: string; cardno: string;
  userlifeb: string; userlifee: string; police: string; CardType: CardType; EngName: string;
  CertVol: string; PassID: string; IssuesTimes: string; FpDescribe: string; FpData: string;
  FpFingerName1: string; FpQuality1: string; FpRegResult1: string; FpFeature1: string;
  FpFingerName2: string; FpQuality2: string; FpRegResult2: string; FpFeature2: string;
  photobase64: string; frontImg: string; backImg: string;
  /** Date of birth, YYYY-MM-DD. */
  readonly bornDate: string;
  /** Start of validity, YYYY-MM-DD. */
  readonly validFrom: string;
  /** End of validity, YYYY-MM-DD, or the card's own text ("长期"). */
  readonly validUntil: string;
  /** The image as a Blob, or null when the card has none. */
  imageBlob(which: CardImage): Blob | null;
  /** An object URL of the image, "" when none; made once per card. */
  imageUrl(which: CardImage): string;
  /** imageUrl("photo"). */
  photoUrl(): string;
  /** imageUrl("front"): the card's front as the reader tool composed it (428x270 BMP, 85.6 x 54 mm). */
  frontImageUrl(): string;
  /** imageUrl("back"): the card's back. */
  backImageUrl(): string;
  /** Frees the object URLs made by imageUrl. */
  revokeImageUrls(): void;
  /** The sex's GB/T 2261.1 code: "1" male, "2" female, "0" unknown, "9" not stated; "" for other text. */
  sexCode(): SexCode | "";
  /** The ethnic group's GB 3304 code ("01" 汉 … "56" 基诺, "97" other, "98" of foreign origin); "" for other text (a foreign card's nationality). */
  nationCode(): string;
  /** The last day of validity, YYYY-MM-DD; null when the card has no end ("长期"); "" when the card gives no date. */
  expiresOn(): string | null;
  /** Whether the validity ended before now's day (default today, local time); false for "长期" and for no date. */
  isExpired(now?: Date | undefined): boolean;
}

/** GB/T 2261.1 codes of sex. */
export type SexCode = "0" | "1" | "2" | "9";

/**
 * One step of a mock's script: a string (a card, the card taken off, or an
 * outcome by name) or an object with a delay in ms before the answer.
 */
export type MockStep =
  | "CARD" | "REMOVED" | ReaderErrorCode
  | { card: true | Partial<CardRecord>; delayMs?: number | undefined }
  | { removed: true; delayMs?: number | undefined }
  | { error: ReaderErrorCode; delayMs?: number | undefined }
  | { reply: RetRecord & Record<string, string>; delayMs?: number | undefined };

export interface ReaderOptions {
  /** The service's URL, e.g. "http://127.0.0.1:8899"; instead of port. */
  baseUrl?: string | undefined;
  /** The service's port, 1 to 65535; default 8899. */
  port?: number | string | undefined;
  /** The service's host name or address; default "127.0.0.1". */
  host?: string | undefined;
  /** "fetch" (default), "jsonp" (only where fetch cannot be used) or "mock" (plays `script`, for tests). */
  transport?: "fetch" | "jsonp" | "mock" | undefined;
  /** With transport "mock": each request takes the next step. */
  script?: readonly MockStep[] | undefined;
  /** The language of error messages; default the browser's ("zh" for zh-*, else "en"). */
  language?: Language | undefined;
  /** How long a busy reader is asked again, in ms; default 10000, 0 never. */
  busyRetryMs?: number | undefined;
  /** Added to waitTime to form each request's time-out, in ms; default 15000. */
  timeoutMargin?: number | undefined;
  /** Told before each request sent again after a busy reply. */
  onRetry?: ((info: { attempt: number; delayMs: number; reply: RetRecord }) => void) | undefined;
}

export interface CallOptions {
  /** Cancels the call; it then rejects with ABORTED, and the service stops the tool's run. */
  signal?: AbortSignal | undefined;
  busyRetryMs?: number | undefined;
  onRetry?: ((info: { attempt: number; delayMs: number; reply: RetRecord }) => void) | undefined;
}

export interface ReadCardOptions extends CallOptions {
  /** Leave the photo out. */
  noPhoto?: boolean | undefined;
  /**
   * A card read already is not read again until it is put back (CARD_ALREADY_READ). With waitTime
   * as well, a card read earlier that stays on the reader makes the call wait the whole waitTime
   * and then reject with CARD_ALREADY_READ.
   */
  readOnce?: boolean | undefined;
  /** Seconds (1 to 600) the reader waits for a card to be put on. */
  waitTime?: number | undefined;
}

export interface WatchOptions {
  /** Called once for each card placed on the reader. */
  onCard: (card: Card) => void;
  /** Called when that card is taken off the reader. */
  onRemoved?: ((card: Card) => void) | undefined;
  /** Called when another page of this browser watches the service: this watch waits for it to stop, close or hide. */
  onWaiting?: (() => void) | undefined;
  /** Called when this watch starts watching (at first, after waiting, when the page is shown again). */
  onWatching?: (() => void) | undefined;
  /** Called for each failure; watching goes on (BUSY: another page uses the reader). */
  onError?: ((error: CorvelleReaderError) => void) | undefined;
  /** Ends the watch; the returned promise then resolves. */
  signal?: AbortSignal | undefined;
  noPhoto?: boolean | undefined;
  /** Seconds each waiting read lasts, 1 to 600; default 30. */
  waitTime?: number | undefined;
}

export interface Reader {
  readonly baseUrl: string;
  readonly transport: "fetch" | "jsonp" | "mock";
  /** With transport "mock": how many steps of the script were played. */
  readonly played?: number;
  readonly language: Language;
  /** Reads the card; resolves when the reply's code is "0". */
  readCard(options?: ReadCardOptions | undefined): Promise<Card>;
  /** Reads the reader's SAM id, given in retmsg. */
  getSamId(options?: CallOptions | undefined): Promise<RetRecord>;
  /** Waits up to waitTime seconds (1 to 600, default 1) for the card to be taken off; rejects CARD_ALREADY_READ while it stays, NO_CARD when none lay there. */
  waitRemoved(options?: { waitTime?: number | undefined; signal?: AbortSignal | undefined; busyRetryMs?: number | undefined } | undefined): Promise<RetRecord>;
  /** The service's versions and state; never touches the reader. */
  status(options?: { signal?: AbortSignal | undefined } | undefined): Promise<StatusRecord>;
  /** Reports each card placed on the reader once, until the signal aborts. Keeps the reader busy meanwhile. */
  watch(options: WatchOptions): Promise<void>;
}

/** The one error class: every outcome but success rejects with it (instanceof holds across copies). */
export declare class CorvelleReaderError extends Error {
  constructor(code: ReaderErrorCode, info?: {
    reply?: RetRecord | undefined; language?: Language | undefined; cause?: unknown;
    option?: string | undefined; value?: unknown; directive?: string | undefined;
  } | undefined);
  readonly name: "CorvelleReaderError";
  /** The stable name of the outcome. */
  readonly code: ReaderErrorCode;
  /** Trying again (after the person at the reader did what the message says) can succeed. */
  readonly retryable: boolean;
  readonly language: Language;
  /** The reply's "code" ("-2"); "" for the client's own codes. */
  readonly replyCode: string;
  readonly retcode: string;
  /** The service's or the tool's own text (Chinese). */
  readonly retmsg: string;
  readonly errmsg: string;
  readonly reply: RetRecord | CardRecord | null;
  /** BAD_OPTION: the option that cannot work, and the value given. */
  readonly option?: string;
  readonly value?: unknown;
  /** BLOCKED_BY_PAGE_POLICY: the Content-Security-Policy line to add, e.g. "connect-src http://127.0.0.1:8899". */
  readonly directive?: string;
}

export declare const VERSION: string;
/** 8899, the port the package configures. */
export declare const DEFAULT_PORT: number;
export declare const ERROR_CODES: readonly ReaderErrorCode[];
/** The card types the tool knows. */
export declare const CARD_TYPES: readonly CardType[];
/** The fictitious card a mock's "CARD" step gives. */
export declare const MOCK_CARD: Readonly<CardRecord>;
/** The GB/T 2261.1 code of a sex as the card names it; "" for other text. */
export declare function sexCode(text: string): SexCode | "";
/** The GB 3304 code of an ethnic group as the card names it ("汉" or "汉族" gives "01"); "" for other text. */
export declare function nationCode(text: string): string;

/** A reader bound to one service; throws CorvelleReaderError BAD_OPTION for options that cannot work. */
export declare function createReader(options?: ReaderOptions | undefined): Reader;
/** createReader(options).readCard(options). */
export declare function readCard(options?: (ReaderOptions & ReadCardOptions) | undefined): Promise<Card>;
/** createReader(options).getSamId(options). */
export declare function getSamId(options?: (ReaderOptions & CallOptions) | undefined): Promise<RetRecord>;
/** createReader(options).status(options). */
export declare function status(options?: (ReaderOptions & { signal?: AbortSignal | undefined }) | undefined): Promise<StatusRecord>;
/** The message for an error name, in the given language or the browser's. */
export declare function messageFor(code: ReaderErrorCode, language?: Language | undefined): string;
/** The name for a reply's code ("-2" gives "NO_CARD"). */
export declare function errorCodeFor(replyCode: string): ReaderErrorCode;
/** "19900307" as "1990-03-07"; other text unchanged. */
export declare function isoDate(text: string): string;
/** A Blob of a Base64 image, null for "" or text that is not Base64. */
export declare function imageBlob(base64: string): Blob | null;
/** A data: URL of a Base64 image, "" for "". */
export declare function imageDataUrl(base64: string): string;
