/*
 * Names each delegation state as text for logs and listings.
 */
#include "client/delegation/delegation.h"

namespace tamsel_client::delegation {

std::string debug_text(DelegationState state) {
  switch (state) {
    case DelegationState::Pending:
      return "Pending";
    case DelegationState::Active:
      return "Active";
    case DelegationState::Removing:
      return "Removing";
    case DelegationState::CheckinInProgress:
      return "CheckinInProgress";
  }
  // Reached only by a value outside the four enumerators.
  return "Unknown";
}

}  // namespace tamsel_client::delegation
