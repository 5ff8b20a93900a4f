// The agent on a full disk: a small tmpfs, mounted in a private mount
// namespace of the test (so the host never sees it), that fills and is then
// freed. Every line of the records file is a whole record, every delivery
// lost is counted and said, and a record whose PAC copy could not be
// written says so. As root, skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "agent_client"
#include "agent_process.h"
#include "pac_builder.h"
#include "test_env.h"

namespace {

using qrl_agent_test::AgentProcess;
using qrl_agent_test::ClientSettings;
using qrl_agent_test::Record;
using qrl_agent_test::TempDir;
using Bytes = std::vector<uint8_t>;

// A tmpfs of `bytes` (mode 0700) at a fresh directory, in a mount
// namespace of this test process's own, so that the host's mounts are
// untouched; the agent started by the test inherits it.
class SmallFileSystem {
public:
  explicit SmallFileSystem(size_t bytes) {
    static const bool own_namespace =
        unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!own_namespace) {
      error_ = std::string("cannot make a private mount namespace: ") +
               std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
      error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) {
      umount2(dir_.path().c_str(), MNT_DETACH);
    }
  }
  SmallFileSystem(const SmallFileSystem &) = delete;
  SmallFileSystem &operator=(const SmallFileSystem &) = delete;

  const std::string &error() const { return error_; }
  std::string operator/(const std::string &name) const { return dir_ / name; }

private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system of path with path itself, then frees `leave` bytes.
void fill_leaving(const std::string &path, off_t leave) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<char> block(4096, 'x');
  off_t size = 0;
  for (ssize_t n = 0; (n = write(fd, block.data(), block.size())) > 0;) {
    size += n;
  }
  ASSERT_EQ(ftruncate(fd, size > leave ? size - leave : 0), 0);
  close(fd);
}

bool login_ok(const std::string &client, const Bytes &pac) {
  qrl_session *h = nullptr;
  if (qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h) != 0) {
    return false;
  }
  const bool sent =
      qrlSendKVEXUserADW2KPAC(h, client.c_str(), 1, 2, pac.data(),
                              static_cast<uint32_t>(pac.size())) == 0;
  return qrlSessionClose(h) == 0 && sent;
}

// Waits until the records file records holds a record for client (the
// deliveries are recorded in order: all those before it are then done with).
bool wait_for_client(const std::string &records, const std::string &client) {
  const std::string field = "\"client\":\"" + client + "\"";
  for (int i = 0; i < 1000; ++i) {
    if (qrl_agent_test::read_file(records).find(field) != std::string::npos) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

// The number written right before each occurrence of after in text, summed.
uint64_t sum_before(const std::string &text, const std::string &after) {
  uint64_t sum = 0;
  for (size_t at = text.find(after); at != std::string::npos;
       at = text.find(after, at + 1)) {
    size_t start = at;
    while (start > 0 &&
           std::isdigit(static_cast<unsigned char>(text[start - 1])) != 0) {
      --start;
    }
    if (start < at) {
      sum += std::stoull(text.substr(start, at - start));
    }
  }
  return sum;
}

// The number right after the first occurrence of before in text, or -1.
long long number_after(const std::string &text, const std::string &before) {
  const size_t at = text.find(before);
  if (at == std::string::npos) {
    return -1;
  }
  const size_t start = at + before.size();
  size_t end = start;
  while (end < text.size() &&
         std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
    ++end;
  }
  return end > start ? std::stoll(text.substr(start, end - start)) : -1;
}

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The records file fills part of the way through the deliveries and is
// then freed: it keeps only whole lines (none glued onto a piece of a lost
// one), the stop line counts the ones recorded and the ones lost, and the
// log says every loss: one line each, within the log's bound, and the
// summary of the rest, also when the stop comes before the interval ends.
TEST(AgentFullDisk, RecordsAreWholeAndEveryLossIsSaid) {
  QRL_SKIP_UNLESS_ROOT("a tmpfs in a private mount namespace");
  const SmallFileSystem fs(64 << 10);
  ASSERT_EQ(fs.error(), "");
  const TempDir dir;
  const std::string records = fs / "records.jsonl";
  AgentProcess agent(dir.path(), {"--records", records});
  const ClientSettings settings(agent.socket_path(), 5000);
  fill_leaving(fs / "filler", 8192);
  // A PAC that parses: the log's lines about deliveries are about losses.
  qrl_test::Krb5 krb5;
  krb5_principal alice = krb5.principal("alice@QRL.TEST");
  krb5_keyblock *server_key = krb5.random_key();
  krb5_keyblock *kdc_key = krb5.random_key();
  const Bytes pac =
      qrl_test::signed_pac(krb5.ctx, alice, 1700000000, server_key, kdc_key);
  krb5_free_keyblock(krb5.ctx, server_key);
  krb5_free_keyblock(krb5.ctx, kdc_key);
  krb5_free_principal(krb5.ctx, alice);
  constexpr int kWhileFull = 100;
  constexpr int kAfter = 10;
  int served = 0;
  for (int i = 0; i < kWhileFull; ++i) {
    served += login_ok("full" + std::to_string(i) + "@QRL.TEST", pac);
  }
  // Whatever did fit of the last ones: wait until the agent is past them.
  usleep(300000);
  ASSERT_EQ(unlink((fs / "filler").c_str()), 0);
  for (int i = 0; i < kAfter; ++i) {
    served += login_ok("after" + std::to_string(i) + "@QRL.TEST", pac);
  }
  ASSERT_EQ(served, kWhileFull + kAfter);
  ASSERT_TRUE(wait_for_client(records, "after9@QRL.TEST"));
  ASSERT_EQ(agent.stop(), 0);

  const std::string text = qrl_agent_test::read_file(records);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the file ends in a piece of a line";
  std::istringstream lines(text);
  size_t whole = 0;
  size_t parse = 0;
  for (std::string line; std::getline(lines, line);) {
    ++whole;
    Record r;
    parse += qrl_agent_test::parse_record(line, &r) ? 1 : 0;
  }
  const std::string out = agent.stdout_text();
  const std::string err = agent.stderr_text();
  const long long stopped = number_after(out, "stopped after ");
  ASSERT_GE(stopped, 0) << out;
  const auto recorded = static_cast<uint64_t>(stopped);
  const long long said_lost = number_after(
      out, "stopped after " + std::to_string(recorded) + " deliveries; ");
  const uint64_t lost = said_lost > 0 ? static_cast<uint64_t>(said_lost) : 0;
  const uint64_t logged = count_of(err, "is lost (is the disk full?)");
  const uint64_t summed =
      sum_before(err, " more problems with deliveries not logged");
  std::printf("[ figures  ] records on a 64 KiB file system: %zu of %zu lines "
              "parse, %llu recorded, %llu lost, %llu losses logged + %llu in "
              "summaries\n",
              parse, whole, static_cast<unsigned long long>(recorded),
              static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(logged),
              static_cast<unsigned long long>(summed));
  EXPECT_EQ(parse, whole);
  EXPECT_EQ(whole, recorded);
  EXPECT_GT(lost, 0U) << "the file system never filled";
  EXPECT_EQ(recorded + lost, static_cast<uint64_t>(kWhileFull + kAfter));
  EXPECT_EQ(logged + summed, lost) << err;
  EXPECT_NE(err.find(std::to_string(lost) + " deliveries received and lost"),
            std::string::npos)
      << err;
}

// --pac-dir on a file system too small for every PAC: each record says
// whether its copy was written, and says so truly.
TEST(AgentFullDisk, RecordSaysWhenItsPacCopyIsMissing) {
  QRL_SKIP_UNLESS_ROOT("a tmpfs in a private mount namespace");
  const SmallFileSystem fs(1 << 20);
  ASSERT_EQ(fs.error(), "");
  const TempDir dir;
  const std::string pacs = fs / "pacs";
  AgentProcess agent(dir.path(), {"--pac-dir", pacs});
  const ClientSettings settings(agent.socket_path(), 5000);
  constexpr int kPacs = 100;
  for (int i = 0; i < kPacs; ++i) {
    ASSERT_TRUE(login_ok("alice@QRL.TEST", Bytes(16 << 10, 3)));
  }
  const std::vector<Record> got = agent.wait_for_records(kPacs);
  ASSERT_EQ(got.size(), static_cast<size_t>(kPacs));
  ASSERT_EQ(agent.stop(), 0);
  int missing = 0;
  int said = 0;
  int wrong = 0;
  for (const Record &r : got) {
    struct stat st {};
    const bool there =
        stat((pacs + "/" + std::to_string(r.seq) + ".pac").c_str(), &st) == 0 &&
        st.st_size == static_cast<off_t>(r.pac_size);
    missing += there ? 0 : 1;
    said += r.pac_saved.has_value() && !*r.pac_saved ? 1 : 0;
    wrong += !r.pac_saved.has_value() || *r.pac_saved != there ? 1 : 0;
  }
  std::printf("[ figures  ] PAC copies on a 1 MiB file system: %d of %d "
              "missing, %d records say so, %d records wrong\n",
              missing, kPacs, said, wrong);
  EXPECT_GT(missing, 0) << "the file system never filled";
  EXPECT_EQ(wrong, 0);
}

} // namespace
