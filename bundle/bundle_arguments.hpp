#pragma once
// The numeric arguments of the bundle's commands: one row each, read by
// client_arguments (link/client_arguments.hpp). A row's range is what the
// device field of every family the command serves carries (or narrower,
// where the reference says so); a row with a scope serves the bundles of
// that device family (bundle_utility::familyName) only.

#include "link/client_arguments.hpp"

namespace bundle_arguments {

const client_arguments::Table& table();

}  // namespace bundle_arguments
