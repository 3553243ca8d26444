#include "app/OperatorContext.h"

#include <unistd.h>

#include <iostream>

namespace kestrane {

const OperatorContext& OperatorContext::process() {
    static const OperatorContext context{ProcessEnvironment::instance(), SystemClock::instance(), ::getuid(),
                                         std::cout, std::cerr};
    return context;
}

}  // namespace kestrane
