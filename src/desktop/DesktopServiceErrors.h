#pragma once
// The service's error boundary: the errors of the driver, the approval store
// and the reference store leave the desktop service only as ServiceError.
// Internal to the desktop service's own sources.

#include <utility>

#include "core/ApprovalError.h"
#include "core/DriverError.h"
#include "core/ReferenceStoreError.h"
#include "core/ServiceError.h"

namespace kestrane::detail {

// Runs `body` and rethrows a DriverError, ApprovalError or ReferenceStoreError
// converted with ServiceError::from; every other error passes unchanged.
template <typename Body>
decltype(auto) convertingErrors(Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const DriverError& error) {
        throw ServiceError::from(error);
    } catch (const ApprovalError& error) {
        throw ServiceError::from(error);
    } catch (const ReferenceStoreError& error) {
        throw ServiceError::from(error);
    }
}

}  // namespace kestrane::detail
