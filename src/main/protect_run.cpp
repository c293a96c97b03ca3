#include "main/protect_run.h"

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>

#include "logging/log.h"

namespace app {

void ProtectRun(const std::function<void(service::Config)>& entry, const service::Config& c) {
  try {
    entry(c);
    logInfo("error:", std::nullopt);
  } catch (const std::out_of_range& e) {
    logError("runtime error:", e);
  } catch (const std::length_error& e) {
    logError("runtime error:", e);
  } catch (const std::bad_optional_access& e) {
    logError("runtime error:", e);
  } catch (const std::bad_variant_access& e) {
    logError("runtime error:", e);
  } catch (const std::bad_any_cast& e) {
    logError("runtime error:", e);
  } catch (const std::bad_cast& e) {
    logError("runtime error:", e);
  } catch (const std::bad_typeid& e) {
    logError("runtime error:", e);
  } catch (const std::bad_function_call& e) {
    logError("runtime error:", e);
  } catch (const std::bad_weak_ptr& e) {
    logError("runtime error:", e);
  } catch (const std::bad_expected_access<void>& e) {
    logError("runtime error:", e);
  } catch (const std::range_error& e) {
    logError("runtime error:", e);
  } catch (const std::overflow_error& e) {
    logError("runtime error:", e);
  } catch (const std::underflow_error& e) {
    logError("runtime error:", e);
  } catch (const std::exception& e) {
    logInfo("error:", e);
  } catch (const std::string& s) {
    logInfo("error:", s);
  } catch (const char* s) {
    logInfo("error:", s);
  } catch (...) {
    logInfo("error:", logging::Error("unknown exception"));
  }
}

}  // namespace app
