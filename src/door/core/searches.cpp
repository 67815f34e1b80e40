#include "door/core/searches.h"

namespace door {

// Placeholder bodies until the searches are written.
void FindFile() {}
void TextSearch() {}
void SearchAllDiscs(std::string_view, SearchMode, std::string_view) {}

}  // namespace door
