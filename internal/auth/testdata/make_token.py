"""Makes a JSON Web Token for the tests, independently of the code under test.

usage: make_token.py ALG KEYFILE CLAIMS_JSON

ALG is any algorithm PyJWT knows (RS256, PS256, ES256, ES384, ...), or
"HS256-with-public-key" (an HMAC token whose secret is the bytes of
KEYFILE, the classic key-confusion attack), or "none" (unsigned).
"""
import base64
import hashlib
import hmac
import json
import sys

import jwt


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def main() -> None:
    alg, keyfile, claims_text = sys.argv[1], sys.argv[2], sys.argv[3]
    claims = json.loads(claims_text)
    if alg == "none":
        head = b64(json.dumps({"alg": "none", "typ": "JWT"}).encode())
        body = b64(json.dumps(claims).encode())
        print(f"{head}.{body}.")
        return
    with open(keyfile, "rb") as f:
        key = f.read()
    if alg == "HS256-with-public-key":
        head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        body = b64(json.dumps(claims).encode())
        sig = hmac.new(key, f"{head}.{body}".encode(), hashlib.sha256).digest()
        print(f"{head}.{body}.{b64(sig)}")
        return
    print(jwt.encode(claims, key, algorithm=alg))


if __name__ == "__main__":
    main()
