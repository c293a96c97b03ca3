/*
 * The ES module form of corvelle-reader.js: importing this file loads the
 * client (which also defines the global CorvelleReader) and exports its parts.
 *
 *     import { readCard, getSamId, CorvelleReaderError } from "./corvelle-reader.mjs";
 */
import "./corvelle-reader.js";

const api = globalThis.CorvelleReader;

/** @see CorvelleReader.readCard in corvelle-reader.js */
export const readCard = api.readCard;
/** @see CorvelleReader.getSamId in corvelle-reader.js */
export const getSamId = api.getSamId;
/** @see CorvelleReader.imageDataUrl in corvelle-reader.js */
export const imageDataUrl = api.imageDataUrl;
/** @see CorvelleReader.messageFor in corvelle-reader.js */
export const messageFor = api.messageFor;
/** @see CorvelleReader.CorvelleReaderError in corvelle-reader.js */
export const CorvelleReaderError = api.CorvelleReaderError;
/** The service's port as the package installs it. */
export const DEFAULT_PORT = api.DEFAULT_PORT;
export default api;
