/*
 * Supplies an empty default navigation handler, so pages may leave it out.
 */
#include "xaml/Page.h"

namespace xaml {

void Page::OnNavigatedTo(const NavigationEventArgs&) {}

}  // namespace xaml
