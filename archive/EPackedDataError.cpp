/*
 * Picks the message from the flag, and keeps flag and reason for the catcher.
 */
#include "archive/EPackedDataError.h"

#include "core/Messages.h"

EPackedDataError::EPackedDataError(bool wrongPassword, std::string reason)
    : EOrvError(wrongPassword ? msg::InvalidPassword : msg::BackupCorrupted), FWrongPassword(wrongPassword),
      FReason(std::move(reason)) {}
