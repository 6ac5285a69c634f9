// The timeline of a run as one SVG picture: a lane per phase depth, UART,
// PCI, CMOS, other device, the interrupt flag and the firmware's calls,
// simulated time across on a compressed axis (Tools/Writers/TimelineAxis.h). Every
// span is at least 2 px wide; its label is drawn where it fits and is its
// tooltip (<title>) in any case.
#pragma once

#include <string>

#include "Tools/Writers/Timeline.h"

namespace errlogsim {

std::string TimelineSvg(const Timeline &timeline, const std::string &title);

}  // namespace errlogsim
