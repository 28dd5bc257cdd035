// The tests of the words tables (the transport's error words, a child's
// failure words): a table of cases, each with the `words` it must give, and
// how the words are formed from one case. Win32-free, for the host build too.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

namespace vlm::test {

// Each case's words as `words_of` forms them, against the case's `words`;
// a failure names the case by its place in the table.
template <typename Case, std::size_t N, typename WordsOf>
void ExpectWordsOfEachCase(const Case (&cases)[N], WordsOf words_of) {
  for (std::size_t i = 0; i < N; ++i) {
    EXPECT_EQ(words_of(cases[i]), cases[i].words) << "case " << i << " of the table";
  }
}

}  // namespace vlm::test
