"""Verifies a token made by the code under test with PyJWT.

usage: verify_token.py PUBLIC_KEY_FILE TOKEN
Prints the header and the claims as JSON on two lines.
"""
import json
import sys

import jwt

with open(sys.argv[1], "rb") as f:
    key = f.read()
token = sys.argv[2]
header = jwt.get_unverified_header(token)
claims = jwt.decode(token, key, algorithms=["RS256", "ES256"], options={"verify_exp": False})
print(json.dumps(header, separators=(",", ":")))
print(json.dumps(claims, separators=(",", ":")))
