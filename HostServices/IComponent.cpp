/*
 * Defines the component file suffix, built during static initialization at load.
 */
#include "IComponent.h"

namespace kaduhoz {

const std::wstring IComponent::FileSuffix = L".kdc";

} // namespace kaduhoz
