// The ring on logs handed over in every state the earlier boot phase can
// leave: the index arithmetic, the asymmetric full and empty tests, the
// SlotNumber rule across the TotalCount wrap, and the untouched reserved
// bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ErrorLog/ErrorLog.h"

namespace {

struct HandedOver {
  uint16_t emptyFlag, totalCount, readIndex, writeIndex;
};

// A log with every slot's values and reserved bytes set to recognisable
// patterns: slot n holds values (n, 100+n, ...), reserved 0xA500 + n,
// SlotNumber 0xEEEE.
ErrorLogBuffer MakeLog(HandedOver h) {
  ErrorLogBuffer log;
  std::memset(&log, 0, sizeof(log));
  log.EmptyFlag = h.emptyFlag;
  log.TotalCount = h.totalCount;
  log.ReadIndex = h.readIndex;
  log.WriteIndex = h.writeIndex;
  for (uint32_t n = 0; n < ERROR_LOG_MAX_ENTRIES; n++) {
    log.Slots[n].SlotNumber = 0xEEEE;
    log.Slots[n].Reserved = static_cast<uint16_t>(0xA500 + n);
    for (uint32_t v = 0; v < 6; v++) log.Slots[n].Values.Values[v] = n + 100 * v;
  }
  return log;
}

ErrorLogRecord Record(uint32_t tag) { return {{tag, tag + 1, tag + 2, tag + 3, tag + 4, tag + 5}}; }

ErrorLogSnapshot Drain(ErrorLogBuffer &log) {
  ErrorLogSnapshot snapshot;
  std::memset(&snapshot, 0xCC, sizeof(snapshot));
  DrainErrorLog(&log, &snapshot);
  return snapshot;
}

// First value of each drained entry, in order.
std::vector<uint32_t> FirstValues(const ErrorLogSnapshot &s) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < s.EntryCount; i++) out.push_back(s.Entries[i].Values[0]);
  return out;
}

void ExpectZeroAfter(const ErrorLogSnapshot &s) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&s.Entries[s.EntryCount]);
  size_t rest = sizeof(s) - offsetof(ErrorLogSnapshot, Entries) - s.EntryCount * sizeof(ErrorLogRecord);
  for (size_t i = 0; i < rest; i++) ASSERT_EQ(bytes[i], 0) << "byte " << i << " after the drained entries";
}

void ExpectReservedUntouched(const ErrorLogBuffer &log) {
  for (uint32_t n = 0; n < ERROR_LOG_MAX_ENTRIES; n++) EXPECT_EQ(log.Slots[n].Reserved, 0xA500 + n) << "slot " << n;
}

}  // namespace

TEST(ErrorLogRing, FirstAppendOnEmptyLogAtEveryIndexBoundary) {
  for (uint16_t k : {0, 5, 127}) {
    ErrorLogBuffer log = MakeLog({1, 7, k, k});
    ErrorLogRecord r = Record(9000);
    AppendErrorLogEntry(&log, &r);
    EXPECT_EQ(log.WriteIndex, k == 127 ? 0 : k + 1) << k;
    EXPECT_EQ(log.ReadIndex, k);
    EXPECT_EQ(log.EmptyFlag, 0);
    EXPECT_EQ(log.TotalCount, 8);
    EXPECT_EQ(log.Slots[k].SlotNumber, k);
    EXPECT_EQ(0, std::memcmp(&log.Slots[k].Values, &r, sizeof(r)));
    ExpectReservedUntouched(log);
  }
}

TEST(ErrorLogRing, FillOverwriteAndDrainReturnsNewest128OldestFirst) {
  ErrorLogBuffer log = MakeLog({1, 0, 0, 0});
  for (uint32_t i = 0; i < 128; i++) {
    ErrorLogRecord r = Record(1000 + i);
    AppendErrorLogEntry(&log, &r);
  }
  EXPECT_EQ(log.WriteIndex, 0);
  EXPECT_EQ(log.ReadIndex, 0);
  EXPECT_EQ(log.EmptyFlag, 0);  // full

  ErrorLogRecord r = Record(1128);
  AppendErrorLogEntry(&log, &r);  // replaces slot 0, the oldest
  EXPECT_EQ(log.WriteIndex, 1);
  EXPECT_EQ(log.ReadIndex, 1);
  EXPECT_EQ(log.EmptyFlag, 0);
  EXPECT_EQ(log.TotalCount, 129);

  ErrorLogSnapshot s = Drain(log);
  ASSERT_EQ(s.EntryCount, 128u);
  std::vector<uint32_t> expected;
  for (uint32_t i = 1; i <= 128; i++) expected.push_back(1000 + i);
  EXPECT_EQ(FirstValues(s), expected);
  EXPECT_EQ(log.ReadIndex, 1);
  EXPECT_EQ(log.WriteIndex, 1);
  EXPECT_EQ(log.EmptyFlag, 1);
  EXPECT_EQ(log.TotalCount, 129);  // a drain never lowers it
  ExpectReservedUntouched(log);
}

// A drain takes every unread entry whatever state the log was handed over
// in, and leaves WriteIndex, TotalCount, SlotNumbers and slot values alone.
TEST(ErrorLogRing, DrainOfEveryHandedOverState) {
  struct Case {
    const char *name;
    HandedOver h;
    std::vector<uint32_t> slots;  // slots drained, in order
  };
  std::vector<Case> cases = {
      {"empty", {1, 3, 40, 40}, {}},
      {"partial", {0, 3, 10, 13}, {10, 11, 12}},
      {"partial across slot 127", {0, 4, 126, 2}, {126, 127, 0, 1}},
      {"full", {0, 200, 77, 77}, {}},
      {"EmptyFlag neither 0 nor 1", {2, 0, 5, 5}, {}},
      {"different indices with EmptyFlag 1", {1, 9, 120, 3}, {120, 121, 122, 123, 124, 125, 126, 127, 0, 1, 2}},
  };
  for (uint32_t n = 77; n < 77 + 128; n++) cases[3].slots.push_back(n % 128);
  for (uint32_t n = 5; n < 5 + 128; n++) cases[4].slots.push_back(n % 128);

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ErrorLogBuffer log = MakeLog(c.h);
    ErrorLogBuffer before = log;
    ErrorLogSnapshot s = Drain(log);
    EXPECT_EQ(FirstValues(s), c.slots);
    ExpectZeroAfter(s);
    EXPECT_EQ(log.ReadIndex, c.h.writeIndex);
    EXPECT_EQ(log.EmptyFlag, c.slots.empty() ? c.h.emptyFlag : 1);
    EXPECT_EQ(log.WriteIndex, before.WriteIndex);
    EXPECT_EQ(log.TotalCount, before.TotalCount);
    EXPECT_EQ(0, std::memcmp(log.Slots, before.Slots, sizeof(log.Slots)));

    ErrorLogBuffer afterFirst = log;
    ErrorLogSnapshot again = Drain(log);  // the second drain finds nothing
    EXPECT_EQ(again.EntryCount, 0u);
    ExpectZeroAfter(again);
    EXPECT_EQ(0, std::memcmp(&log, &afterFirst, sizeof(log)));
  }
}

TEST(ErrorLogRing, AppendOnHandedOverFullAndOddFlagLogs) {
  // Equal indices with EmptyFlag 0 is full: both indices advance.
  ErrorLogBuffer full = MakeLog({0, 500, 9, 9});
  ErrorLogRecord r = Record(5);
  AppendErrorLogEntry(&full, &r);
  EXPECT_EQ(full.WriteIndex, 10);
  EXPECT_EQ(full.ReadIndex, 10);
  EXPECT_EQ(full.EmptyFlag, 0);

  // Equal indices with EmptyFlag 2 is not full: WriteIndex alone advances.
  ErrorLogBuffer odd = MakeLog({2, 0, 9, 9});
  AppendErrorLogEntry(&odd, &r);
  EXPECT_EQ(odd.WriteIndex, 10);
  EXPECT_EQ(odd.ReadIndex, 9);
  EXPECT_EQ(odd.EmptyFlag, 0);
  ErrorLogSnapshot s = Drain(odd);
  EXPECT_EQ(FirstValues(s), std::vector<uint32_t>{5});
}

// SlotNumber is written by the appends whose new TotalCount is 1 to 128, and
// again after the count wraps from 65535 to 0.
TEST(ErrorLogRing, SlotNumberRuleAcrossTheTotalCountWrap) {
  struct Case {
    uint16_t totalCountBefore;
    bool writesSlotNumber;
  };
  const Case cases[] = {{0, true}, {127, true}, {128, false}, {1000, false}, {65534, false}, {65535, true}, {0, true}};
  for (const Case &c : cases) {
    ErrorLogBuffer log = MakeLog({1, c.totalCountBefore, 33, 33});
    ErrorLogRecord r = Record(1);
    AppendErrorLogEntry(&log, &r);
    EXPECT_EQ(log.TotalCount, static_cast<uint16_t>(c.totalCountBefore + 1));
    EXPECT_EQ(log.Slots[33].SlotNumber, c.writesSlotNumber ? 33 : 0xEEEE) << c.totalCountBefore;
  }
}

TEST(ErrorLogRing, ReservedBytesSurviveLongMixedSequences) {
  ErrorLogBuffer log = MakeLog({0, 65500, 100, 20});
  for (uint32_t i = 0; i < 700; i++) {
    ErrorLogRecord r = Record(i);
    AppendErrorLogEntry(&log, &r);
    if (i % 97 == 0) Drain(log);
  }
  ExpectReservedUntouched(log);
}
