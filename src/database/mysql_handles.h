// Owners of the client library's handles.
#pragma once

#include <mysql.h>

#include "core/unique_resource.h"

using UniqueMysql = UniqueResource<MYSQL*, mysql_close>;
using UniqueMysqlResult = UniqueResource<MYSQL_RES*, mysql_free_result>;
