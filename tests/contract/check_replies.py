#!/usr/bin/python3
"""Checks recorded replies of the service against the OpenAPI description.

    check_replies.py DESCRIPTION EXCHANGES

EXCHANGES is a JSON array of {"what", "protocol", "method", "target",
"status", "headers": [[name, value], ...], "body"}. Each reply must be one
the description allows for that path and method: its status is listed, its
Content-Type is one of that status's media types, its body fits the media
type's schema, every required header is there, every header fits its schema,
and it has no header the description does not name beyond the transport's
own. The schemas are JSON Schema 2020-12, checked by python3-jsonschema.
Prints each mismatch and exits 1 if there was one.
"""
import json
import re
import sys

import jsonschema
import yaml

# Added to every reply by the HTTP layer, whatever the route.
TRANSPORT_HEADERS = {"content-length", "date"}


class Description:
    def __init__(self, document):
        self.document = document
        self.resolver = jsonschema.RefResolver.from_schema(document)
        for name, schema in document.get("components", {}).get("schemas", {}).items():
            jsonschema.Draft202012Validator.check_schema(schema)

    def resolve(self, node):
        """A `$ref` object as the object it points to, other nodes as they are."""
        while isinstance(node, dict) and "$ref" in node:
            pointer = node["$ref"]
            if not pointer.startswith("#/"):
                raise ValueError(f"only local references are followed: {pointer}")
            node = self.document
            for part in pointer[2:].split("/"):
                node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def path_item(self, path):
        """The concrete path first, then a template whose variables take one segment each."""
        paths = self.document["paths"]
        if path in paths:
            return self.resolve(paths[path])
        for template, item in paths.items():
            if "{" not in template:
                continue
            pattern = "^" + re.sub(r"\\\{[^}]*\\\}", "[^/]+", re.escape(template)) + "$"
            if re.match(pattern, path):
                return self.resolve(item)
        return None

    def errors_of(self, instance, schema):
        validator = jsonschema.Draft202012Validator(schema, resolver=self.resolver)
        return [error.message for error in validator.iter_errors(instance)]


def check(description, exchange):
    """The mismatches of one exchange, as texts."""
    path = exchange["target"].split("?", 1)[0]
    item = description.path_item(path)
    if item is None:
        return [f"no path in the description matches {path}"]
    operation = item.get(exchange["method"].lower())
    if operation is None:
        return [f"{exchange['method']} {path} is not described"]
    response = operation.get("responses", {}).get(str(exchange["status"]))
    if response is None:
        return [f"status {exchange['status']} is not described for {exchange['method']} {path}"]
    response = description.resolve(response)

    problems = []
    received = {}
    for name, value in exchange["headers"]:
        received.setdefault(name.lower(), []).append(value)
    declared = {name.lower(): description.resolve(header)
                for name, header in response.get("headers", {}).items()}
    for name, header in declared.items():
        values = received.get(name, [])
        if header.get("required") and not values:
            problems.append(f"header {name} is missing")
        for value in values:
            for error in description.errors_of(value, header.get("schema", {})):
                problems.append(f"header {name}: {error}")
    for name in received:
        if name not in declared and name not in TRANSPORT_HEADERS and name != "content-type":
            problems.append(f"header {name} is not described")

    content = response.get("content")
    content_type = received.get("content-type", [None])[0]
    if not content:
        if exchange["body"] or content_type is not None:
            problems.append("a body where the description has none")
        return problems
    media = content.get(content_type) if content_type is not None else None
    if media is None:
        problems.append(f"Content-Type {content_type!r} is none of {sorted(content)}")
        return problems
    if exchange["method"] == "HEAD":
        return problems  # the body's headers, without the body
    body = exchange["body"]
    if content_type.split(";")[0].strip() == "application/json":
        try:
            body = json.loads(body)
        except ValueError as error:
            return problems + [f"the body is no JSON: {error}"]
    problems += [f"body: {error}" for error in description.errors_of(body, media.get("schema", {}))]
    return problems


def main(argv):
    with open(argv[1], encoding="utf-8") as file:
        description = Description(yaml.safe_load(file))
    with open(argv[2], encoding="utf-8") as file:
        exchanges = json.load(file)
    failed = 0
    for exchange in exchanges:
        problems = check(description, exchange)
        if problems:
            failed += 1
            print(f"{exchange['what']} ({exchange['protocol']}): {exchange['method']} "
                  f"{exchange['target']} -> {exchange['status']}")
            for problem in problems:
                print(f"    {problem}")
            print(f"    headers: {exchange['headers']}")
            print(f"    body: {exchange['body']!r}")
    print(f"{len(exchanges) - failed} replies fit the description, {failed} do not")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
