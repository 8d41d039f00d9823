// Test-only view of the module-wide reader/writer resolution. Module code
// never calls these.
#pragma once

namespace WBASELIB::testing {

// Forgets the resolution so that the next WRWLock resolves again. Only valid
// while no WRWLock exists, since every lock follows the module-wide choice.
void ResetRWLockResolution();
// Whether resolution has begun, and whether it found all five functions.
bool RWLockResolved();
bool RWLockSlimAvailable();

}  // namespace WBASELIB::testing
