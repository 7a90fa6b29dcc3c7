#pragma once
// The saved account record: the account holder's record written by field name, the token's four
// fields at the same level as the others. Its stored value is protected (see secret.h); this is
// the plain form inside.

#include "cloud/account/account.h"
#include "library/data/codec.h"

namespace tessor::data {

void writeRecord(mp::Writer& w, const account::Info& r);
bool readRecord(const msgpack::object& o, account::Info& out);

}  // namespace tessor::data
