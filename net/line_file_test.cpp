#include "net/line_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "foundation/files.h"
#include "foundation/md5.h"
#include "net/sock_test_env.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

namespace {

class LineFileTest : public KeyTestEnv {
 protected:
  void SetUp() override {
    KeyTestEnv::SetUp();
    SockPair pair(10);
    ASSERT_TRUE(pair.a && pair.b);
    sender_ = std::move(pair.a);
    receiver_ = std::move(pair.b);
  }
  void TearDown() override {
    sender_.reset();
    receiver_.reset();
    KeyTestEnv::TearDown();
  }

  std::string Text(int n) { return std::string(receiver_->receive_buffer(), n > 0 ? std::strlen(receiver_->receive_buffer()) : 0); }
  void Say(const char* text) { receiver_->Write(text, 0, 0, true); }

  std::unique_ptr<Sock> sender_, receiver_;
};

TEST_F(LineFileTest, RoundTripAcrossChunks) {
  std::string data(kLineFileChunk + 12345, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 977);
  ASSERT_TRUE(WriteFileAtomic(root() + "src", data));
  int sent = 1;
  std::thread t([&] { sent = SendFileLine(*sender_, root() + "src"); });
  MD5 md5;
  EXPECT_EQ(GetFileLine(*receiver_, root() + "out/dst", "wb", &md5), static_cast<std::int64_t>(data.size()));
  t.join();
  EXPECT_EQ(sent, 0);
  std::string got;
  ASSERT_TRUE(ReadFileText(root() + "out/dst", &got));
  EXPECT_EQ(got, data);
  EXPECT_EQ(md5.HexDigest(), MD5::HashText(data));
}

TEST_F(LineFileTest, FileThatShrinksDuringTheSendIsAFailure) {
  // The receiver that lets the file shrink between FILE_OPEN and the data
  // and then says FILE_OK to whatever it got: the sender still stays in
  // step (exactly the announced bytes), announces an MD5 that does not
  // match the padded copy, and does not report success.
  const std::string path = root() + "shrinks";
  ASSERT_TRUE(WriteFileAtomic(path, std::string(3 * kLineFileChunk / 2, 'x')));
  int sent = 0;
  std::thread t([&] {
    try {
      sent = SendFileLine(*sender_, path);
    } catch (const SocketError&) {
      sent = 99;
    }
  });
  std::string open = Text(receiver_->Read());
  ASSERT_EQ(open, "FILE_OPEN " + std::to_string(3 * kLineFileChunk / 2));
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  Say("FILE_OK");
  MD5 padded;
  std::int64_t got = 0;
  while (got < 3 * kLineFileChunk / 2) {
    int n = receiver_->Read();
    ASSERT_GT(n, 0);
    padded.Update(receiver_->receive_buffer(), n);
    got += n;
  }
  std::string end = Text(receiver_->Read());
  Say("FILE_OK");
  t.join();
  EXPECT_EQ(got, 3 * kLineFileChunk / 2);
  ASSERT_EQ(end.rfind("FILE_END ", 0), 0u) << end;
  EXPECT_NE(end.substr(9), padded.HexDigest());
  EXPECT_EQ(end.substr(9), MD5::HashText(std::string(1000, 'x')));
  EXPECT_NE(sent, 0);
  EXPECT_NE(sent, 99);
}

TEST_F(LineFileTest, WhatIsNotARegularFileIsRefusedAtOnce) {
  // A directory reads nothing and a FIFO would block the session: both
  // are told as FILE_ERROR and the receiver creates nothing.
  const std::string fifo = root() + "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {root(), fifo}) {
    int sent = 0;
    std::thread t([&] { sent = SendFileLine(*sender_, path); });
    EXPECT_EQ(GetFileLine(*receiver_, root() + "copy", "wb"), -1) << path;
    t.join();
    EXPECT_EQ(sent, -1) << path;
    EXPECT_FALSE(FileExists(root() + "copy")) << path;
  }
}

}  // namespace

}  // namespace nurak
