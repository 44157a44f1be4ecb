// Registration of every schema of the program (generated).
#pragma once

namespace quarnel::generated {

// Registers every schema file's tables; main calls it before anything else.
void RegisterAll();

}  // namespace quarnel::generated
