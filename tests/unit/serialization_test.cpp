// The record through size, externalize and internalize: the exact bytes, the
// caller's cursor and count, reading back into another record, and what the
// agent receives from a record read back.
#include "module_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace qrl_unit {
namespace {

// Fill value for output buffers: a byte that no longer holds it has been written to.
constexpr uint8_t kUntouched = 0xee;

// Bytes that end exactly where an inaccessible page begins, so that reading
// one byte too far faults instead of passing by luck.
class GuardedBytes {
public:
  // The mapping is the data pages plus one guard page. The content is pushed against the end of
  // the data pages, so it may start at an odd address.
  explicit GuardedBytes(const Bytes &content) : size_(content.size()) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the size up to whole pages and adds one, so that even empty content has a readable
    // page in front of the guard. With 4096-byte pages, 604 bytes give 2 data pages and 0 bytes
    // give 1.
    const size_t data_pages = (size_ + page - 1) / page + 1;
    map_size_ = (data_pages + 1) * page;
    void *map = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
      throw std::runtime_error("mmap failed");
    map_ = static_cast<uint8_t *>(map);
    uint8_t *guard = map_ + data_pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0)
      throw std::runtime_error("mprotect failed");
    // For 604 bytes this is 604 below the guard page. For empty content it is the guard page
    // itself, so reading a single byte faults.
    data_ = guard - size_;
    // An empty vector may hand out a null pointer, which memcpy must not be given even for length
    // 0.
    if (size_ != 0)
      std::memcpy(data_, content.data(), size_);
  }
  ~GuardedBytes() { munmap(map_, map_size_); }
  // A copy would unmap the same pages a second time.
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;

  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

private:
  uint8_t *map_ = nullptr;
  size_t map_size_ = 0;
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

class SerializationTest : public ModuleTest {
protected:
  // The callback adds to the caller's total and does not replace it; the sum is returned.
  size_t size(void *rc, size_t total) {
    EXPECT_EQ(t.size(ctx, nullptr, nullptr, rc, &total), 0);
    return total;
  }

  // externalize into a buffer of room bytes followed by trail bytes, all
  // preset to kUntouched.
  struct Written {
    krb5_error_code result;
    Bytes buffer; // room + trail bytes
    size_t advanced;
    size_t count;
  };
  // The callback is told of room only. The trail bytes belong to the same buffer, so writing past
  // the room changes a kUntouched byte that the test can see and does not corrupt the heap.
  Written externalize(void *rc, size_t room, size_t trail = 0) {
    Written w{0, Bytes(room + trail, kUntouched), 0, 0};
    krb5_octet *cursor = w.buffer.data();
    size_t left = room;
    w.result = t.externalize(ctx, nullptr, nullptr, rc, &cursor, &left);
    w.advanced = static_cast<size_t>(cursor - w.buffer.data());
    w.count = left;
    return w;
  }

  // internalize from bytes that end at a guard page.
  struct Read {
    krb5_error_code result;
    size_t advanced;
    size_t count;
  };
  // The pages are unmapped on return, so the record needs its own copy of the PAC; a pointer kept
  // into these bytes would be left dangling for the next use of rc.
  Read internalize(void *rc, const Bytes &bytes) {
    GuardedBytes guarded(bytes);
    krb5_octet *cursor = guarded.data();
    size_t left = guarded.size();
    Read r{0, 0, 0};
    r.result = t.internalize(ctx, nullptr, nullptr, rc, &cursor, &left);
    r.advanced = static_cast<size_t>(cursor - guarded.data());
    r.count = left;
    return r;
  }

  // An empty pac stands for a record into which nothing was imported, not for an imported PAC of
  // length 0.
  void *record_with(const Bytes &pac, int32_t is_self = 0) {
    return pac.empty() ? new_record(is_self) : holding(pac, is_self);
  }
};

// --- size and externalize
// -----------------------------------------------------

TEST_F(SerializationTest, PiecesAreTheBigEndianLengthThenTheBytes) {
  // 600 is 0x258, so two bytes of the length word are non-zero and a wrong byte order cannot go
  // unnoticed.
  const Bytes pac600 = pattern(600, 3);
  const struct {
    const char *what;
    Bytes pac;
    Bytes piece;
  } cases[] = {
      {"no PAC", {}, {0, 0, 0, 0}},
      {"three bytes", {0x0a, 0x0b, 0x0c}, {0, 0, 0, 3, 0x0a, 0x0b, 0x0c}},
      {"600 bytes", pac600, concat({0x00, 0x00, 0x02, 0x58}, pac600)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    void *rc = record_with(c.pac);
    const size_t n = c.piece.size();
    EXPECT_EQ(size(rc, 0), n);
    EXPECT_EQ(size(rc, 100), 100 + n) << "size adds to the running total";

    const size_t trail = 16;
    // The second round shows that externalizing does not use up or alter the record.
    for (int round = 0; round < 2; ++round) {
      // Here the 16 spare bytes are part of the room the callback is told about, so the count must
      // come back as exactly 16.
      const Written w = externalize(rc, n + trail, 0);
      ASSERT_EQ(w.result, 0);
      EXPECT_EQ(Bytes(w.buffer.begin(), w.buffer.begin() + n), c.piece);
      EXPECT_EQ(Bytes(w.buffer.begin() + n, w.buffer.end()),
                Bytes(trail, kUntouched))
          << "bytes after the piece must stay untouched";
      EXPECT_EQ(w.advanced, n);
      EXPECT_EQ(w.count, trail);
    }
    end_record(rc);
  }
}

TEST_F(SerializationTest, ExternalizeWritesTheWholePieceOrNothing) {
  // The code that krb5_ser_pack_int32 gives when fewer than 4 bytes are left.
  Bytes scratch(4);
  krb5_octet *p = scratch.data();
  size_t three = 3;
  // Asks the library for its code instead of naming one, so the test holds for whatever value the
  // library uses.
  const krb5_error_code pack_code = krb5_ser_pack_int32(0, &p, &three);
  ASSERT_NE(pack_code, 0);

  // Without a PAC a short buffer gives the library's packing code; with one it gives ENOMEM, even
  // when the length word alone would fit. Exact room is 4 plus the PAC length, such as 7 for 3
  // bytes.
  const struct {
    const char *what;
    size_t pac_length;
    size_t room;
    krb5_error_code result;
  } cases[] = {
      {"no PAC, exactly 4 bytes", 0, 4, 0},
      {"no PAC, 3 bytes", 0, 3, pack_code},
      {"no PAC, 1 byte", 0, 1, pack_code},
      {"no PAC, no room", 0, 0, pack_code},
      {"3 bytes, exact room", 3, 7, 0},
      {"3 bytes, one byte short", 3, 6, ENOMEM},
      {"3 bytes, room for the length only", 3, 4, ENOMEM},
      {"3 bytes, no room", 3, 0, ENOMEM},
      {"600 bytes, exact room", 600, 604, 0},
      {"600 bytes, one byte short", 600, 603, ENOMEM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes pac = pattern(c.pac_length, 5);
    void *rc = record_with(pac);
    // The 8 trailing bytes catch a write beyond the stated room.
    const Written w = externalize(rc, c.room, 8);
    EXPECT_EQ(w.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(w.advanced, c.room);
      EXPECT_EQ(w.count, 0U);
      EXPECT_EQ(Bytes(w.buffer.begin(), w.buffer.begin() + 4),
                be32(static_cast<uint32_t>(c.pac_length)));
    } else {
      // On failure neither cursor nor count may move, so that the caller still knows where its own
      // data ends.
      EXPECT_EQ(w.advanced, 0U);
      EXPECT_EQ(w.count, c.room);
      EXPECT_EQ(w.buffer, Bytes(c.room + 8, kUntouched))
          << "nothing may be written";
    }
    EXPECT_EQ(piece(rc), piece_of(pac)) << "the record is as it was";
    end_record(rc);
  }
}

// --- internalize
// --------------------------------------------------------------

TEST_F(SerializationTest, InternalizeCopiesThePieceAndStopsBehindIt) {
  const Bytes pac = pattern(600, 8);
  const Bytes trail(10, kUntouched);
  // The second pass replaces a 30-byte PAC, which must be freed once the new one is in place.
  for (bool held_before : {false, true}) {
    SCOPED_TRACE(held_before ? "into a record holding a PAC"
                             : "into an empty record");
    void *rc = record_with(held_before ? pattern(30, 1) : Bytes{});
    const Read r = internalize(rc, concat(piece_of(pac), trail));
    ASSERT_EQ(r.result, 0);
    // 4 bytes of length and 600 of PAC; the 10 bytes behind them are left for the next reader.
    EXPECT_EQ(r.advanced, 604U);
    EXPECT_EQ(r.count, trail.size());
    EXPECT_EQ(piece(rc), piece_of(pac));
    EXPECT_EQ(qrl_fake::live_module_blocks(), 2U)
        << "the record and the one copy; an earlier one is given back";
    // Without this, the second pass would also count the blocks of the first record.
    end_record(rc);
  }
}

TEST_F(SerializationTest, AZeroLengthPieceEmptiesAHoldingRecord) {
  void *rc = holding(pattern(30, 1));
  // The word says 0, and the two bytes of 9 behind it belong to somebody else and must stay
  // unread.
  const Read r = internalize(rc, {0, 0, 0, 0, 9, 9});
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.advanced, 4U);
  EXPECT_EQ(r.count, 2U);
  EXPECT_EQ(piece(rc), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(qrl_fake::live_module_blocks(), 1U) << "only the record is left";
}

TEST_F(SerializationTest, FewerThanFourBytesGiveTheUnpackCodeAndChangeNothing) {
  Bytes scratch(4);
  krb5_octet *p = scratch.data();
  size_t three = 3;
  krb5_int32 unused = 0;
  const krb5_error_code unpack_code =
      krb5_ser_unpack_int32(&unused, &p, &three);
  ASSERT_NE(unpack_code, 0);

  const Bytes earlier = pattern(30, 1);
  void *rc = holding(earlier);
  for (size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(testing::Message() << n << " bytes left");
    // The bytes are zeros on purpose: taken for a length they would mean 0 and empty the record,
    // which the comparison with the earlier PAC would reveal.
    const Read r = internalize(rc, Bytes(n, 0));
    EXPECT_EQ(r.result, unpack_code);
    EXPECT_EQ(r.advanced, 0U);
    EXPECT_EQ(r.count, n);
    EXPECT_EQ(piece(rc), piece_of(earlier));
    EXPECT_EQ(qrl_fake::live_module_blocks(), 2U);
  }
}

// A length word that claims more than is left is refused before any byte
// after it is read: the guard page turns an over-read into a crash.
TEST_F(SerializationTest,
       OverlongLengthsAreRefusedWithoutReadingPastTheBuffer) {
  const Bytes earlier = pattern(30, 1);
  void *rc = holding(earlier);
  // The number of bytes really present behind the length word, from none to a whole PAC's worth.
  for (size_t left : {size_t{0}, size_t{1}, size_t{7}, size_t{600}}) {
    // The claims run from one byte too many to the largest word. From 0x80000000 on they are
    // negative when taken as a signed 32-bit number, and 0xfffffffc plus 4 is 0 in 32 bits, which
    // would slip through a check written as 4 + length <= count.
    const uint32_t claims[] = {static_cast<uint32_t>(left + 1),
                               static_cast<uint32_t>(left + 2),
                               static_cast<uint32_t>(left + 4096),
                               0x7fffffffU,
                               0x80000000U,
                               0xfffffffbU, // 4 + L wraps round in 32 bits
                               0xfffffffcU,
                               0xffffffffU};
    for (uint32_t claim : claims) {
      SCOPED_TRACE(testing::Message() << "length word " << claim << ", " << left
                                      << " bytes after it");
      const Read r = internalize(rc, concat(be32(claim), pattern(left, 2)));
      EXPECT_EQ(r.result, EINVAL);
      EXPECT_EQ(r.advanced, 0U);
      // The length word must be handed back too, so the count is again the full 4 + left.
      EXPECT_EQ(r.count, 4 + left);
      EXPECT_EQ(piece(rc), piece_of(earlier));
      EXPECT_EQ(qrl_fake::live_module_blocks(), 2U);
    }
    // The same bytes with a length that fits exactly are read up to the
    // guard page.
    const Bytes fits = pattern(left, 2);
    // With left at 0 this is a bare zero word, which empties the record; the other sizes replace
    // its PAC.
    const Read r = internalize(rc, piece_of(fits));
    ASSERT_EQ(r.result, 0) << left << " bytes after the word";
    EXPECT_EQ(r.count, 0U);
    EXPECT_EQ(piece(rc), piece_of(fits));
    // The accepted read above replaced the PAC, and the next size again expects the earlier one
    // and two live blocks.
    ASSERT_EQ(import(rc, earlier), 0); // back to the earlier PAC
  }
}

TEST_F(SerializationTest, FailedCopyKeepsTheEarlierPacAndTheCursor) {
  const Bytes earlier = pattern(30, 1);
  void *rc = holding(earlier);
  qrl_fake::fail_module_allocation(1);
  const Read r = internalize(rc, piece_of(pattern(50, 2)));
  // Makes sure that the failure was really used; otherwise the checks below would say nothing
  // about a failed copy.
  EXPECT_TRUE(qrl_fake::allocation_failure_served());
  EXPECT_EQ(r.result, ENOMEM);
  EXPECT_EQ(r.advanced, 0U);
  EXPECT_EQ(r.count, 54U);
  // Holds only if the new copy is allocated before the earlier PAC is released.
  EXPECT_EQ(piece(rc), piece_of(earlier));
}

// --- Round trips through the real verification
// --------------------------------

class RoundTripTest : public SerializationTest {
protected:
  TicketFixture tk;

  // Writes rc the way the library does (size, then externalize into that
  // much room after the library's own bytes), reads it into a fresh record
  // made with qrlIsSelfQuorrald answering reader_self.
  void *carry(void *rc, int32_t reader_self = 0) {
    // Stands for what the library has already written. 11 bytes also put the piece at an odd
    // offset, so the module cannot count on an aligned cursor.
    const size_t library_bytes = 4 + 7;
    const size_t total = size(rc, library_bytes);
    Bytes buffer(total, 0);
    krb5_octet *cursor = buffer.data() + library_bytes;
    // Exactly what size() asked for, so a size that disagrees with externalize shows as an error
    // or as bytes left over.
    size_t left = total - library_bytes;
    EXPECT_EQ(t.externalize(ctx, nullptr, nullptr, rc, &cursor, &left), 0);
    EXPECT_EQ(left, 0U);
    void *copy = new_record(reader_self);
    const Read r =
        internalize(copy, Bytes(buffer.begin() + library_bytes, buffer.end()));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.count, 0U);
    return copy;
  }

  // What the agent receives when rc is verified.
  std::vector<qrl_fake::Delivery> delivered(void *rc) {
    // Drops earlier deliveries so that the returned list comes from this verification alone.
    qrl_fake::clear_agent();
    // Verification answers 0 even when nothing is delivered, as for a bad checksum or when the
    // host is the agent; only the delivery list tells the cases apart.
    EXPECT_EQ(verify(rc, tk.server_key.get(), tk.ap), 0);
    return qrl_fake::deliveries();
  }
};

TEST_F(RoundTripTest, APacReadBackIsDeliveredLikeTheImportedOne) {
  const Bytes pac = tk.pac(4096);
  void *imported = holding(pac);
  void *read_back = carry(imported);
  EXPECT_EQ(piece(read_back), piece_of(pac));

  const auto a = delivered(imported);
  const auto b = delivered(read_back);
  // Must follow the second delivered() call directly: the agent's list was cleared in between, so
  // this looks at the record that was read back.
  expect_one_delivery(tk, pac);
  ASSERT_EQ(a.size(), 1U);
  ASSERT_EQ(b.size(), 1U);
  EXPECT_EQ(b[0].client, a[0].client);
  EXPECT_EQ(b[0].authtime, a[0].authtime);
  EXPECT_EQ(b[0].endtime, a[0].endtime);
  EXPECT_EQ(b[0].pac, a[0].pac);
}

// Whether the host is the agent is the reading process's own answer, not
// the writer's: it is not in the serialized piece.
TEST_F(RoundTripTest, TheAgentMarkDoesNotTravel) {
  const Bytes pac = tk.pac();
  for (int32_t writer_self : {0, 1}) {
    // Writer and reader always differ, so a mark that travelled with the piece would turn the
    // expected number of deliveries round.
    const int32_t reader_self = 1 - writer_self;
    SCOPED_TRACE(testing::Message() << "writer is_agent_self " << writer_self);
    void *writer = holding(pac, writer_self);
    const Written w = externalize(writer, pac.size() + 4);
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(w.buffer, piece_of(pac)) << "the piece is the same either way";
    void *reader = carry(writer, reader_self);
    // The reader's own mark decides: a reader that is the agent delivers nothing, the other
    // delivers once.
    EXPECT_EQ(delivered(reader).size(), reader_self == 1 ? 0U : 1U);
    end_record(writer);
    end_record(reader);
  }
}

TEST_F(RoundTripTest, ABadChecksumReadBackIsDeliveredByNobody) {
  Key other_key = random_key();
  // Signed with a random key in place of the ticket's server key, while the KDC key is the right
  // one. Importing it succeeds, because the checksum is first looked at during verification.
  const Bytes forged =
      qrl_test::signed_pac(ctx, tk.client.get(), tk.authtime, other_key.get(),
                           tk.kdc_key.get(), 4096);
  void *imported = holding(forged);
  void *read_back = carry(imported);
  // The imported record serves as the control: the one read back must be refused in the same way.
  for (void *rc : {imported, read_back}) {
    EXPECT_TRUE(delivered(rc).empty());
    expect_agent_untouched();
  }
}

} // namespace
} // namespace qrl_unit
