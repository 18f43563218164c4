#include "ScheduleReport.hpp"

#include <iostream>
#include <string>
#include <vector>

using namespace zelvane;

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    auto word = [&](const std::string& wanted) {
        for (size_t i = 0; i < arguments.size(); ++i)
            if (arguments[i] == wanted) return std::optional<size_t>(i);
        return std::optional<size_t>();
    };
    if (auto at = word("--print-schedule")) {
        std::optional<std::string> date;
        if (*at + 1 < arguments.size()) date = arguments[*at + 1];
        ScheduleReport::run(date, std::cout);
        return 0;
    }
    std::cerr << "Zelvane: the tray application is not built yet\n";
    return 0;
}
