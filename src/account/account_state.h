#pragma once
// The account subsystem's share of the shared application state.
#include "core/guarded.h"

namespace quelby::account {

class LoopbackSignin;

struct AccountState {
  core::SharedSlot<LoopbackSignin> loopback_signin;  // the running loopback sign-in
};

}  // namespace quelby::account
