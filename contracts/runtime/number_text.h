#pragma once
// Numbers as the broker text carries them: the general decimal form with up to 15 significant
// digits and "." as separator (12, 0.5, 40301.5882986111, 1E20, 1.5E-7).
#include <string>

namespace quorvel::contracts {

// Appends the text of a finite value; answers false (appending nothing) for NaN or infinity.
bool AppendGeneralNumber(std::string& out, double value);
std::string GeneralNumberText(double value);

}  // namespace quorvel::contracts
