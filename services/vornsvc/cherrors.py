"""Database errors in the database server's own form: a numbered code, its name, a text,
and the HTTP status the server's HTTP interface answers with."""

SERVER_VERSION = "24.3.1.1"

# code -> (name, HTTP status)
CODES = {
    1: ("UNSUPPORTED_METHOD", 501),
    6: ("CANNOT_PARSE_TEXT", 400),
    27: ("CANNOT_PARSE_INPUT_ASSERTION_FAILED", 400),
    15: ("DUPLICATE_COLUMN", 400),
    16: ("NO_SUCH_COLUMN_IN_TABLE", 400),
    20: ("NUMBER_OF_COLUMNS_DOESNT_MATCH", 400),
    33: ("CANNOT_READ_ALL_DATA", 500),
    36: ("BAD_ARGUMENTS", 400),
    38: ("CANNOT_PARSE_DATE", 400),
    40: ("CHECKSUM_DOESNT_MATCH", 500),
    41: ("CANNOT_PARSE_DATETIME", 400),
    42: ("NUMBER_OF_ARGUMENTS_DOESNT_MATCH", 400),
    43: ("ILLEGAL_TYPE_OF_ARGUMENT", 400),
    46: ("UNKNOWN_FUNCTION", 404),
    47: ("UNKNOWN_IDENTIFIER", 404),
    48: ("NOT_IMPLEMENTED", 501),
    50: ("UNKNOWN_TYPE", 404),
    53: ("TYPE_MISMATCH", 400),
    60: ("UNKNOWN_TABLE", 404),
    62: ("SYNTAX_ERROR", 400),
    70: ("CANNOT_CONVERT_TYPE", 400),
    72: ("CANNOT_PARSE_NUMBER", 400),
    73: ("UNKNOWN_FORMAT", 404),
    81: ("UNKNOWN_DATABASE", 404),
    89: ("UNKNOWN_COMPRESSION_METHOD", 500),
    115: ("UNKNOWN_SETTING", 404),
    117: ("INCORRECT_DATA", 400),
    125: ("INCORRECT_RESULT_OF_SCALAR_SUBQUERY", 500),
    153: ("ILLEGAL_DIVISION", 400),
    164: ("READONLY", 403),
    181: ("ILLEGAL_FINAL", 500),
    184: ("ILLEGAL_AGGREGATION", 500),
    215: ("NOT_AN_AGGREGATE", 500),
    241: ("MEMORY_LIMIT_EXCEEDED", 500),
    246: ("CORRUPTED_DATA", 500),
    271: ("CANNOT_DECOMPRESS", 500),
    306: ("TOO_DEEP_RECURSION", 400),
    321: ("VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE", 400),
    376: ("CANNOT_PARSE_UUID", 400),
    386: ("NO_COMMON_TYPE", 400),
    456: ("UNKNOWN_QUERY_PARAMETER", 400),
    457: ("BAD_QUERY_PARAMETER", 400),
    1001: ("STD_EXCEPTION", 500),
}

SYNTAX_ERROR = 62
UNKNOWN_TABLE = 60


class ChError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message

    @property
    def name(self):
        return CODES.get(self.code, ("UNKNOWN", 500))[0]

    @property
    def http_status(self):
        return CODES.get(self.code, ("UNKNOWN", 500))[1]

    def text(self):
        return f"Code: {self.code}. DB::Exception: {self.message}. ({self.name}) (version {SERVER_VERSION})\n"
