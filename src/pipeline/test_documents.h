// Small pinned documents for the pipeline's tests, in place of the real ones
// (whose model files weigh 131 GB): a build profile, a distribution manifest
// and a model manifest that agree with each other as the real ones must, with
// eight small model files (two of them in folders, so flattened with "__"),
// a runtime archive with a base archive and a warm cache. Every file and
// archive they describe is zero-filled, and the digests are those of that
// content, so a test can write the real bytes. The Compose template is the
// built-in one.
//
// Test-only. The documents are constant arrays: safe from any thread.
#pragma once

#include "pinned/documents.h"

namespace loomcore::testing {

PinnedDocuments smallDocuments();

}  // namespace loomcore::testing
