#include "backup/list_spool.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backup/dedup_test_support.h"
#include "net/aes_table_cipher.h"
#include "net/sock.h"

namespace nurak {

using dedup_test::LoopbackPair;

namespace {

std::vector<std::string> Walk(LineSource& lines) {
  std::vector<std::string> out;
  std::string line;
  while (lines.Next(&line)) out.push_back(line);
  return out;
}

std::vector<std::string> Expected(const std::string& text) {
  StringLines lines(text);
  return Walk(lines);
}

}  // namespace

// A list received into the spool gives the lines of the same text held in
// memory, whatever falls on the 64 KiB pieces, enciphered or not, and again
// after a rewind; the receive buffer is not grown for it.
TEST(ListSpool, GivesTheLinesOfTheReceivedText) {
  std::string long_lines;
  for (int i = 0; long_lines.size() < 300000; ++i) long_lines += "|home|user|file " + std::to_string(i) + "\n";
  const std::string cases[] = {
      "",
      "one",
      "a\nb\n",
      "\n\nthird after two empty\n",
      long_lines,
      long_lines + "last without newline",
      std::string(65535, 'x') + "\n" + std::string(65537, 'y'),
  };
  for (bool enciphered : {false, true}) {
    for (const std::string& text : cases) {
      SCOPED_TRACE(std::to_string(text.size()) + (enciphered ? " enciphered" : ""));
      LoopbackPair pair;
      if (enciphered) {
        pair.client->SetCipher(std::make_unique<AesTableCipher>("00112233445566778899AABBCCDDEEFF"));
        pair.server->SetCipher(std::make_unique<AesTableCipher>("00112233445566778899AABBCCDDEEFF"));
      }
      auto writer = std::async(std::launch::async, [&] {
        pair.client->Write(text.data(), static_cast<int>(text.size()), 0, enciphered);
        pair.client->Write("after", 5, 0, enciphered);
      });
      ListSpool spool;
      EXPECT_EQ(spool.Receive(pair.server.get()), static_cast<int>(text.size()));
      EXPECT_EQ(spool.empty(), text.empty());
      std::vector<std::string> expected = Expected(text);
      EXPECT_EQ(Walk(spool), expected);
      spool.Rewind();
      EXPECT_EQ(Walk(spool), expected);
      EXPECT_EQ(spool.Text(), text);
      // The connection is still in step.
      EXPECT_TRUE(pair.server->ReadExpect("after"));
      writer.get();
    }
  }
}

}  // namespace nurak
