/*
 * Builds the text for a failed transfer: the lead and the code come first, then the short words
 * from the table here or, for a code outside it, the caller's trimmed message.
 */
#include "net/transport_error_words.h"

namespace vlm {

std::string_view TransportErrorWords(std::uint32_t code) {
  switch (code) {
    case 12002:  // ERROR_WINHTTP_TIMEOUT
      return "timed out";
    case 12007:  // ERROR_WINHTTP_NAME_NOT_RESOLVED
      return "server name not resolved";
    case 12029:  // ERROR_WINHTTP_CANNOT_CONNECT
      return "cannot connect to the server";
    case 12030:  // ERROR_WINHTTP_CONNECTION_ERROR
      return "connection ended by the server or the network";
    case 12152:  // ERROR_WINHTTP_INVALID_SERVER_RESPONSE
      return "invalid answer from the server";
    case 12175:  // ERROR_WINHTTP_SECURE_FAILURE
      return "secure channel failure (certificate or TLS)";
    default:
      // Empty is what TransportErrorText tests for before it turns to the system message.
      return std::string_view();
  }
}

std::string TransportErrorText(std::string_view lead, std::uint32_t code,
                               std::string_view system_message) {
  std::string text = std::string(lead) + " (err=" + std::to_string(code) + ")";
  std::string_view words = TransportErrorWords(code);
  if (words.empty()) {
    words = system_message;
    // "Access is denied.\r\n" becomes "Access is denied"; a message of nothing but these
    // characters ends up empty and adds no colon.
    while (!words.empty() && (words.back() == '\r' || words.back() == '\n' || words.back() == ' ' ||
                              words.back() == '.')) {
      words.remove_suffix(1);
    }
  }
  if (!words.empty()) text += ": " + std::string(words);
  return text;
}

}  // namespace vlm
