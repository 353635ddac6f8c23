#include "crashlog.h"

namespace quarnel::crashlog {

void init(const std::string&) {}

void init_running() {}

void clean_exit() {}

}  // namespace quarnel::crashlog
