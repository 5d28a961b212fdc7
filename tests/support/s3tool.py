#!/usr/bin/python3
"""An S3 client independent of the Agent's (botocore), for the tests' checks.

s3tool.py ENDPOINT ACCESS_KEY SECRET COMMAND [ARGS...]
  ENDPOINT     http://127.0.0.1:PORT or https://HOST:PORT (then --ca FILE
               before ENDPOINT names the CA bundle)
  make-bucket BUCKET          creates it (public-read objects are readable by anyone)
  sha256 BUCKET KEY...        prints "SIZE HEX" of each object, or "missing"
  type BUCKET KEY...          prints the Content-Type a HEAD of each object answers, or "missing"
  list BUCKET [PREFIX]        prints one key per line
  uploads BUCKET [PREFIX]     prints "KEY UPLOADID" per multipart upload in progress
  create-uploads BUCKET KEY...  begins a multipart upload of each key; prints its id
  delete BUCKET KEY...        deletes the objects
Exit status 0, or 1 with the service's error on standard error.
"""
import hashlib
import sys

import botocore.config
import botocore.exceptions
import botocore.session


def client(endpoint, access_key, secret, ca):
    session = botocore.session.get_session()
    return session.create_client(
        "s3",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id=access_key,
        aws_secret_access_key=secret,
        verify=ca if ca else True,
        config=botocore.config.Config(
            signature_version="s3v4",
            s3={"addressing_style": "path"},
            retries={"max_attempts": 2},
            connect_timeout=10,
            read_timeout=60,
        ),
    )


def pages(method, key, **kwargs):
    """Every item under `key` of every page of a listing call."""
    marker_names = {
        "list_objects": ("Marker", "NextMarker"),
        "list_multipart_uploads": ("KeyMarker", "NextKeyMarker"),
    }
    while True:
        answer = method(**kwargs)
        yield from answer.get(key, [])
        if not answer.get("IsTruncated"):
            return
        name, next_name = marker_names[method.__name__]
        kwargs[name] = answer.get(next_name) or answer[key][-1]["Key"]
        if method.__name__ == "list_multipart_uploads":
            kwargs["UploadIdMarker"] = answer.get("NextUploadIdMarker", "")


def main(argv):
    ca = None
    if len(argv) > 2 and argv[1] == "--ca":
        ca = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    endpoint, access_key, secret, command, bucket = argv[1:6]
    rest = argv[6:]
    s3 = client(endpoint, access_key, secret, ca)
    if command == "make-bucket":
        try:
            s3.create_bucket(Bucket=bucket)
        except s3.exceptions.BucketAlreadyOwnedByYou:
            pass
    elif command == "sha256":
        for key in rest:
            try:
                body = s3.get_object(Bucket=bucket, Key=key)["Body"]
            except s3.exceptions.NoSuchKey:
                print("missing")
                continue
            digest = hashlib.sha256()
            size = 0
            for chunk in iter(lambda: body.read(1 << 20), b""):
                digest.update(chunk)
                size += len(chunk)
            print(size, digest.hexdigest())
    elif command == "type":
        for key in rest:
            try:
                print(s3.head_object(Bucket=bucket, Key=key)["ContentType"])
            except botocore.exceptions.ClientError as error:
                if error.response.get("Error", {}).get("Code") not in ("404", "NoSuchKey"):
                    raise
                print("missing")
    elif command == "list":
        prefix = rest[0] if rest else ""
        for item in pages(s3.list_objects, "Contents", Bucket=bucket, Prefix=prefix):
            print(item["Key"])
    elif command == "uploads":
        prefix = rest[0] if rest else ""
        for item in pages(s3.list_multipart_uploads, "Uploads", Bucket=bucket, Prefix=prefix):
            print(item["Key"], item["UploadId"])
    elif command == "create-uploads":
        for key in rest:
            print(s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"])
    elif command == "delete":
        for key in rest:
            s3.delete_object(Bucket=bucket, Key=key)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (botocore.exceptions.BotoCoreError, botocore.exceptions.ClientError) as error:
        print("s3tool.py:", error, file=sys.stderr)
        sys.exit(1)
