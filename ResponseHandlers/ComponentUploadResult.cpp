/*
 * Defines the special members out of line as defaults; a copy is memberwise and shares nothing
 * with its source.
 */
#include "ComponentUploadResult.h"

namespace kaduhoz {

ComponentUploadResult::ComponentUploadResult() = default;
ComponentUploadResult::ComponentUploadResult(const ComponentUploadResult& other) = default;
ComponentUploadResult& ComponentUploadResult::operator=(const ComponentUploadResult& other) = default;
ComponentUploadResult::~ComponentUploadResult() = default;

} // namespace kaduhoz
