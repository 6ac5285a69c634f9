// The decoder's reading of a log header (Tools/Decode/LogDecoder.h, ReadHeader)
// held against the ring's reference model: for every pair of indices in
// the ring and every class of EmptyFlag, the state it names is what an
// append and a drain take the header for, and its unread count is what a
// drain returns.
#include <gtest/gtest.h>

#include <cstdint>

#include "Tests/Reference/RingModel.h"
#include "Tools/Decode/LogDecoder.h"

namespace {

using errlogsim::LogState;

TEST(LogHeaderReading, EveryHeaderInTheRingReadsAsTheModelTakesIt) {
  for (const uint16_t emptyFlag : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{0xFFFF}}) {
    for (uint16_t readIndex = 0; readIndex < ERROR_LOG_MAX_ENTRIES; readIndex++) {
      for (uint16_t writeIndex = 0; writeIndex < ERROR_LOG_MAX_ENTRIES; writeIndex++) {
        ErrorLogBuffer log{};
        log.EmptyFlag = emptyFlag;
        log.ReadIndex = readIndex;
        log.WriteIndex = writeIndex;
        const errlogsim::HeaderReading reading = errlogsim::ReadHeader({emptyFlag, 0, readIndex, writeIndex});
        SCOPED_TRACE(testing::Message() << "EmptyFlag " << emptyFlag << ", ReadIndex " << readIndex << ", WriteIndex "
                                        << writeIndex);
        ASSERT_TRUE(reading.unread.has_value());
        ASSERT_EQ(*reading.unread, ring_model::UnreadEntries(log));
        ASSERT_EQ(reading.state == LogState::Full, ring_model::AppendTakesAsFull(log));
        ASSERT_EQ(reading.state == LogState::Empty, ring_model::DrainTakesAsEmpty(log));
        // Equal indices that neither takes as its own: full to a drain only.
        ASSERT_EQ(reading.state == LogState::FullForDrain, readIndex == writeIndex &&
                                                               !ring_model::AppendTakesAsFull(log) &&
                                                               !ring_model::DrainTakesAsEmpty(log));
      }
    }
  }
}

TEST(LogHeaderReading, AnIndexOutOfTheRingIsInvalidWithNothingUnread) {
  for (const errlogsim::LogHeader header :
       {errlogsim::LogHeader{0, 0, 128, 0}, errlogsim::LogHeader{1, 5, 3, 0xFFFF}}) {
    const errlogsim::HeaderReading reading = errlogsim::ReadHeader(header);
    EXPECT_EQ(reading.state, LogState::Invalid);
    EXPECT_FALSE(reading.unread.has_value());
  }
}

}  // namespace
