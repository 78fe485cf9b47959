// Recognition of a companion draft file handed to the weights loader.
#pragma once

namespace torvex {

struct GgufFile;

// The file itself when it is a standalone DFlash drafter: no tensor
// "dflash.fc.weight" and "general.architecture" the text "dflash". Otherwise
// (also for no file) null.
const GgufFile* standalone_dflash_draft(const GgufFile* file);

// The file itself when it is a draft-head file (an EAGLE3 or a multi-token
// prediction head): it has "fc.weight" and its "general.architecture" is not
// the text "dflash" (missing or not text counts as not "dflash"). Otherwise null.
const GgufFile* dflash_or_other_draft(const GgufFile* file);

}  // namespace torvex
