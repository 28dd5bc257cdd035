/*
 * Checks the exact error text made from a caller's prefix, an error code and the system's message
 * for that code, with one table of inputs run through one function.
 */
#include "net/transport_error_words.h"

#include <gtest/gtest.h>

#include "support/words_cases.h"

namespace vlm {
namespace {

TEST(TransportErrorText, KeepsTheTextAndNamesTheCodesUsersMeet) {
  struct Case {
    std::uint32_t code;
    const char* system_message;
    const char* words;
  };
  // Rows with an empty system_message show that the words come from the code alone. A message's
  // closing full stop and line break are dropped, so "\r\n" counts as empty and code 5 ends at
  // "(err=5)" with no colon.
  const Case cases[] = {
      {12002, "", "WinHTTP GET failed (err=12002): timed out"},
      {12007, "", "WinHTTP GET failed (err=12007): server name not resolved"},
      {12029, "", "WinHTTP GET failed (err=12029): cannot connect to the server"},
      {12030, "", "WinHTTP GET failed (err=12030): connection ended by the server or the network"},
      {12152, "", "WinHTTP GET failed (err=12152): invalid answer from the server"},
      {12175, "", "WinHTTP GET failed (err=12175): secure channel failure (certificate or TLS)"},
      // The table's words win over the system's message.
      {12007, "The server name or address could not be resolved\r\n",
       "WinHTTP GET failed (err=12007): server name not resolved"},
      // Others: the system's own message, or nothing to add.
      {12157, "An error occurred in the secure channel support.\r\n",
       "WinHTTP GET failed (err=12157): An error occurred in the secure channel support"},
      {12157, "", "WinHTTP GET failed (err=12157)"},
      {5, "\r\n", "WinHTTP GET failed (err=5)"},
  };
  // The message is passed in, not asked of Windows, so the system's language cannot change the
  // result.
  test::ExpectWordsOfEachCase(cases, [](const Case& c) {
    return TransportErrorText("WinHTTP GET failed", c.code, c.system_message);
  });
}

}  // namespace
}  // namespace vlm
