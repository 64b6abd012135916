// A test with a database of its own that the handler finds as the panel database, holding an
// empty misc table.
#pragma once

#include "app_fixture.h"
#include "db_fixture.h"
#include "support/child_process.h"

namespace apptest {

class PanelDatabaseTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        dbtest::DatabaseTest::SetUp();
        setInstallDir();
        testsupport::setVariable("TORVEL_DB_NAME", name().c_str());
        inDatabase().exec("CREATE TABLE misc (param VARCHAR(255) PRIMARY KEY, val TEXT) CHARACTER SET utf8");
    }
};

}  // namespace apptest
