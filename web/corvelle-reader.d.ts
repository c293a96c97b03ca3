// Types of corvelle-reader.js, the classic script: it exports nothing and
// defines the global `CorvelleReader` with the names of corvelle-reader.mjs.
// Reference it with  /// <reference types="corvelle-reader/classic" />

declare namespace CorvelleReader {
  type Module = typeof import("./corvelle-reader.mjs");
  export type ReaderErrorCode = import("./corvelle-reader.mjs").ReaderErrorCode;
  export type Language = import("./corvelle-reader.mjs").Language;
  export type RetRecord = import("./corvelle-reader.mjs").RetRecord;
  export type CardRecord = import("./corvelle-reader.mjs").CardRecord;
  export type StatusRecord = import("./corvelle-reader.mjs").StatusRecord;
  export type CardImage = import("./corvelle-reader.mjs").CardImage;
  export type Card = import("./corvelle-reader.mjs").Card;
  export type ReaderOptions = import("./corvelle-reader.mjs").ReaderOptions;
  export type CallOptions = import("./corvelle-reader.mjs").CallOptions;
  export type ReadCardOptions = import("./corvelle-reader.mjs").ReadCardOptions;
  export type WatchOptions = import("./corvelle-reader.mjs").WatchOptions;
  export type Reader = import("./corvelle-reader.mjs").Reader;
  export type CorvelleReaderError = import("./corvelle-reader.mjs").CorvelleReaderError;
  export type CardType = import("./corvelle-reader.mjs").CardType;
  export type SexCode = import("./corvelle-reader.mjs").SexCode;
  export type MockStep = import("./corvelle-reader.mjs").MockStep;

  export const Card: Module["Card"];
  export const CorvelleReaderError: Module["CorvelleReaderError"];
  export const VERSION: Module["VERSION"];
  export const DEFAULT_PORT: Module["DEFAULT_PORT"];
  export const ERROR_CODES: Module["ERROR_CODES"];
  export const createReader: Module["createReader"];
  export const readCard: Module["readCard"];
  export const getSamId: Module["getSamId"];
  export const status: Module["status"];
  export const messageFor: Module["messageFor"];
  export const errorCodeFor: Module["errorCodeFor"];
  export const isoDate: Module["isoDate"];
  export const imageBlob: Module["imageBlob"];
  export const imageDataUrl: Module["imageDataUrl"];
  export const sexCode: Module["sexCode"];
  export const nationCode: Module["nationCode"];
  export const CARD_TYPES: Module["CARD_TYPES"];
  export const MOCK_CARD: Module["MOCK_CARD"];
}
