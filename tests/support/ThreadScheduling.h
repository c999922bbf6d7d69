#pragma once

// How the kernel schedules a process's threads, read from /proc as any outside tool would.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace koru::test {

struct ThreadScheduling {
    pid_t thread = 0;
    std::string name;
    int policy = 0;   // SCHED_OTHER, SCHED_FIFO, ...
    int priority = 0; // the real-time priority; 0 outside a real-time policy
};

inline std::vector<ThreadScheduling> threadsOf(pid_t process) {
    std::vector<ThreadScheduling> threads;
    std::error_code error;
    const std::filesystem::path tasks =
        std::filesystem::path("/proc") / std::to_string(process) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream statFile(task.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        ThreadScheduling thread;
        thread.thread = std::stoi(stat.substr(0, open));
        thread.name = stat.substr(open + 1, close - open - 1);
        // After the name, fields count from the third: rt_priority is the 40th, policy the 41st.
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;)
            fields.push_back(field);
        if (fields.size() < 39)
            continue;
        thread.priority = std::stoi(fields[37]);
        thread.policy = std::stoi(fields[38]);
        threads.push_back(thread);
    }
    return threads;
}

// The highest real-time priority among `process`'s threads; 0 when none runs real-time.
inline int highestPriorityOf(pid_t process) {
    int highest = 0;
    for (const ThreadScheduling& thread : threadsOf(process))
        highest = std::max(highest, thread.priority);
    return highest;
}

} // namespace koru::test
