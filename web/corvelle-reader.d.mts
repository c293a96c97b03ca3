// Type declarations for corvelle-reader.mjs: the names of corvelle-reader.d.ts.
export * from "./corvelle-reader.js";
import * as api from "./corvelle-reader.js";
export default api;
