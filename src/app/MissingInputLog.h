#pragma once

#include "engine/MissingInputWatch.h"

namespace koru {

// One warning in the log each time the chosen sound system is left with no input device of its
// own, counting the start of the run: a log read after a silent measurement shows why.
class MissingInputLog {
public:
    // `awaiting`: see MissingInputWatch.
    explicit MissingInputLog(platform::DeviceRegistry& registry,
                             std::function<bool()> awaiting = {});

private:
    void report() const;

    MissingInputWatch m_watch;
};

} // namespace koru
