#pragma once
// Every synthetic key event the program sends carries this value ("QLBY") in
// its extra-information field, so the program's own hooks let it pass.
#include <cstdint>

namespace quelby::input {

inline constexpr std::uint64_t kInputMarker = 0x514C4259;

}  // namespace quelby::input
